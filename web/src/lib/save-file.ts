// Hands a file made in the page to the web view as a download: a temporary
// invisible link to the bytes, with the download name the core chose. A
// browser saves it as usual; the desktop window saves it in the download
// folder.
export function saveFile(filename: string, data: Uint8Array | number[], type: string): void {
  const bytes = data instanceof Uint8Array ? data : Uint8Array.from(data);
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type }));
  try {
    const link = document.createElement("a");
    link.href = url;
    link.download = filename;
    link.style.display = "none";
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    // The web view may read the bytes only after the click has returned (the
    // desktop window fetches them for its download), so the address is
    // released a while later rather than at once.
    window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
}
