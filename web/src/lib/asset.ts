// Stored media are served by the bridge under /qelvo-asset/<key>; the key is
// the URL's last path segment, as the media route expects.
export function assetUrl(key: string | null | undefined): string | undefined {
  if (!key) return undefined;
  return "/qelvo-asset/" + encodeURIComponent(key);
}
