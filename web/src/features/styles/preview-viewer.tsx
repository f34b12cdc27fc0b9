import { ImagePreview } from "../../components/image-preview";
import { assetUrl } from "../../lib/asset";

const stay = () => {};

// The viewer of one style preview: a single image, nothing to step through.
export function PreviewViewer({ storageKey, alt, onClose }: { storageKey: string; alt: string; onClose: () => void }) {
  return <ImagePreview images={[{ url: assetUrl(storageKey) ?? "", alt }]} index={0} onClose={onClose} onIndex={stay} />;
}
