import { logFrontend } from './bridge';

/**
 * A value's description for the log. An error reads "Name: message" and then its
 * stack: some engines (WebKit) keep only the frames in the stack.
 */
export function describe(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`;
    const stack = value.stack ?? '';
    if (!stack) return head;
    return stack.startsWith(head) ? stack : `${head}\n${stack}`;
  }
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // not representable as JSON
  }
  return String(value);
}

const IGNORED_PREFIX = 'IPC custom protocol failed';

/** Forwards uncaught errors, unhandled rejections and console errors and warnings to the log. */
export function installPageErrorLogging(): void {
  window.addEventListener('error', (e) => {
    logFrontend('error', `uncaught: ${describe(e.error ?? e.message)}`);
  });
  window.addEventListener('unhandledrejection', (e) => {
    logFrontend('error', `unhandled rejection: ${describe(e.reason)}`);
  });

  let inside = false;
  const forward = (method: 'error' | 'warn') => {
    const original = console[method].bind(console);
    console[method] = (...args: unknown[]) => {
      original(...args);
      if (inside) return;
      if (args.length > 0 && describe(args[0]).startsWith(IGNORED_PREFIX)) return;
      inside = true;
      try {
        logFrontend(method, args.map(describe).join(' '));
      } finally {
        inside = false;
      }
    };
  };
  forward('error');
  forward('warn');
}
