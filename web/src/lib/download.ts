// Hands a file made in the page to the browser (or the desktop window) as a
// download under `filename`: a Blob behind a temporary object URL, clicked
// through a temporary link, the URL released afterwards.
export function saveDownload(filename: string, data: Uint8Array | number[], type?: string): void {
  const bytes = data instanceof Uint8Array ? data : Uint8Array.from(data);
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], type ? { type } : undefined);
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.style.display = "none";
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The click starts the download synchronously; a later release keeps
    // engines that read the URL a moment after the click safe.
    window.setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}
