// The command client: the only way the page reaches the backend.
//
// Inside the application window the shell installs, before any page script
// runs, one object `window.__TOVIMAR__` (the shell's page interface):
//
//   invoke(command, args)   → Promise of the command's JSON answer; rejects with { code, message }
//   listen(event, handler)  → Promise of (or directly) a function that stops listening;
//                             handler receives the event's JSON payload
//   assetUrl(path)          → URL under which the page may load that local file
//   dialog.message(text)    → Promise, resolved when the message is closed
//   dialog.ask(text)        → Promise<boolean>, true for "Yes"
//   dialog.open({ directory, multiple, filters: [{ name, extensions }] })
//                           → Promise of a path, or null when cancelled
//   dialog.save({ defaultPath, filters: [{ name, extensions }] })
//                           → Promise of a path, or null when cancelled
//
// Without that object the page runs as a browser preview and sends nothing.
import { invokeVia, type Invoke } from './commands';

export type Json = unknown;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface ShellPage {
  invoke(command: string, args: Record<string, Json>): Promise<Json>;
  listen(event: string, handler: (payload: Json) => void): Promise<() => void> | (() => void);
  assetUrl(path: string): string;
  dialog?: {
    message?(text: string): Promise<void>;
    ask?(text: string): Promise<boolean>;
    open?(options: { directory: boolean; multiple: boolean; filters: DialogFilter[] }): Promise<string | string[] | null>;
    save?(options: { defaultPath: string; filters: DialogFilter[] }): Promise<string | null>;
  };
}

declare global {
  interface Window {
    __TOVIMAR__?: ShellPage;
  }
}

function shell(): ShellPage | undefined {
  return typeof window === 'undefined' ? undefined : window.__TOVIMAR__;
}

/** True when the page runs inside the application window. */
export const isDesktop: boolean = shell() !== undefined;

/** A failed command: the backend's error code and its exact text. */
export class CommandError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = 'CommandError';
  }

  toString(): string {
    return this.message;
  }
}

/** The code of an error that comes without one. */
export const INTERNAL_ERROR = 'internal';

/** The text of a rejection: the backend's error text as it came. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (isCodedError(e)) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** The backend's code of a rejection; "internal" when it carries none. */
export function errorCode(e: unknown): string {
  if (e instanceof CommandError || isCodedError(e)) return e.code;
  return INTERNAL_ERROR;
}

function isCodedError(e: unknown): e is { code: string; message: string } {
  if (typeof e !== 'object' || e === null) return false;
  const r = e as Record<string, unknown>;
  return typeof r.code === 'string' && typeof r.message === 'string';
}

/** The typed command client: the shell's `invoke` with checked names and argument keys. */
export const invoke: Invoke = invokeVia((command, args) => invokeCommand(command, args as Record<string, Json>));

export async function invokeCommand<T = Json>(command: string, args: Record<string, Json> = {}): Promise<T> {
  const s = shell();
  if (!s) throw new Error('not running in the desktop application');
  try {
    return (await s.invoke(command, args)) as T;
  } catch (e) {
    // Callers show or log the text and may switch on the code.
    throw e instanceof CommandError ? e : new CommandError(errorCode(e), errorText(e));
  }
}

export async function listenEvent<T = Json>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const s = shell();
  if (!s) return () => {};
  return await s.listen(event, (payload) => handler(payload as T));
}

export function assetUrl(path: string): string {
  const s = shell();
  return s ? s.assetUrl(path) : path;
}

export async function showMessage(text: string): Promise<void> {
  const message = shell()?.dialog?.message;
  if (message) {
    try {
      await message(text);
      return;
    } catch {
      // fall through to the browser's dialog
    }
  }
  window.alert(text);
}

export async function askYesNo(text: string): Promise<boolean> {
  const ask = shell()?.dialog?.ask;
  if (ask) {
    try {
      return (await ask(text)) === true;
    } catch {
      // fall through to the browser's dialog
    }
  }
  return window.confirm(text);
}

export const AUDIO_EXTENSIONS = ['mp3', 'm4a', 'aac', 'wav', 'flac', 'ogg', 'opus'];

export async function chooseAudioFile(): Promise<string | null> {
  const open = shell()?.dialog?.open;
  if (!open) return null;
  const picked = await open({ directory: false, multiple: false, filters: [{ name: 'Audio', extensions: AUDIO_EXTENSIONS }] });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked ?? null;
}

/**
 * The save dialog with a proposed file name and one filter. A bare name opens
 * in the exports folder (the shell's choice); the filter's name is shown as is,
 * so callers give it in the interface language.
 */
export async function chooseSavePath(defaultName: string, filter: DialogFilter): Promise<string | null> {
  const save = shell()?.dialog?.save;
  if (!save) return null;
  return (await save({ defaultPath: defaultName, filters: [filter] })) ?? null;
}

export type LogLevel = 'error' | 'warn' | 'info' | 'debug' | 'trace';

/** Sends a line to the application log; never fails. */
export function logFrontend(level: LogLevel, message: string): void {
  const s = shell();
  if (!s) return;
  try {
    s.invoke('log_frontend', { level, message }).catch(() => {});
  } catch {
    // logging must never disturb the page
  }
}
