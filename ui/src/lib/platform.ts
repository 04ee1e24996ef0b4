/**
 * The platform word of the file-action texts. Only Windows uses the Recycle
 * Bin wording; macOS and the Linux desktops both speak of the Trash.
 */
export function platformWord(userAgent: string): 'mac' | 'win' {
  return /Windows/i.test(userAgent) ? 'win' : 'mac';
}

/** Bytes as a short human-readable size. */
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let n = bytes;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  return `${u === 0 ? n : n.toFixed(1)} ${units[u]}`;
}
