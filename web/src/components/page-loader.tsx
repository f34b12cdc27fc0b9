import { Spinner } from "./spinner";

export function PageLoader({ label }: { label?: string }) {
  return (
    <div
      role="status"
      className="mx-auto flex w-full max-w-[80rem] flex-1 flex-col items-center justify-center gap-3 py-24"
    >
      <Spinner className="size-6" />
      {label !== undefined && <p className="text-sm text-muted-foreground">{label}</p>}
    </div>
  );
}

// The placeholder of the page slot while a route's code is loading.
export function RouteLoader() {
  return (
    <div role="status" className="flex flex-1 items-start justify-center py-24">
      <Spinner className="size-6" />
    </div>
  );
}
