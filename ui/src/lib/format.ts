// Formatting helpers shared by every view.

/** Whole minutes, a colon and two-digit whole seconds (75.9 s is "1:15"). */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** Minutes, seconds and frames at 24 frames per second, each two digits. */
export function formatTimecode(seconds: number): string {
  const total = Math.max(0, Number.isFinite(seconds) ? seconds : 0);
  const whole = Math.floor(total);
  const frames = Math.floor((total - whole) * 24);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}:${two(frames)}`;
}

/** The part after the last slash or backslash. */
export function fileName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i >= 0 ? path.slice(i + 1) : path;
}

/** The file name without its extension. */
export function baseName(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/** A folder's separator: a backslash when the folder text holds one, else "/". */
export function separatorOf(folder: string): string {
  return folder.includes('\\') ? '\\' : '/';
}

/** The folder without its trailing separators (a lone separator stays). */
function trimFolder(folder: string): string {
  const sep = separatorOf(folder);
  let end = folder.length;
  while (end > 1 && folder[end - 1] === sep) end -= 1;
  return folder.slice(0, end);
}

/** True when both texts name one folder, trailing separators aside. */
export function sameFolder(a: string, b: string): boolean {
  return trimFolder(a) === trimFolder(b);
}

/** True when the path equals the folder or lies below it. */
export function isUnder(path: string, folder: string): boolean {
  return path === folder || path.startsWith(folder + separatorOf(folder));
}
