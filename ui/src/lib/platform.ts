/**
 * The platform word of the file-action texts. Only Windows uses the Recycle
 * Bin wording; macOS and the Linux desktops both speak of the Trash.
 */
export function platformWord(userAgent: string): 'mac' | 'win' {
  return /Windows/i.test(userAgent) ? 'win' : 'mac';
}

/** The search box's shortcut as the platform's keyboards write it (Command-K on Apple systems, else Ctrl+K). */
export function searchShortcutHint(userAgent: string): string {
  return /Mac|iPhone|iPad/.test(userAgent) ? '⌘K' : 'Ctrl+K';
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

/** A file size as the inspector shows it: the backend's text as it came, bytes made short. */
export function sizeText(size: string | number | null | undefined): string | null {
  if (typeof size === 'string') return size.trim() || null;
  if (typeof size === 'number' && Number.isFinite(size) && size >= 0) return formatSize(size);
  return null;
}
