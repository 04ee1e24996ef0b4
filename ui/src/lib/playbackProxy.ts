// Playable stand-ins for videos the web view cannot decode. Page-wide: one
// `preview_proxy` request per path however many views ask, a cache of finished
// proxies for the page's life, and a `cancel_preview` once the last view lets
// go of a request that is still running.

import type { Invoke } from './commands';

export interface ProxyDeps {
  invoke: Invoke;
  assetUrl(path: string): string;
  setTimeout(fn: () => void, ms: number): unknown;
}

export const CANCEL_DELAY_MS = 500;

interface Request {
  refs: number;
  promise: Promise<string>;
}

export class ProxyTable {
  /** Paths whose video failed to decode in the page. */
  readonly needsProxy = new Set<string>();
  /** Finished proxies: path → asset URL. */
  readonly ready = new Map<string, string>();
  private running = new Map<string, Request>();

  constructor(private deps: ProxyDeps) {}

  /**
   * Joins (or starts) the request for a path's proxy and resolves to its asset
   * URL; each call holds one reference until `release`.
   */
  acquire(path: string): Promise<string> {
    const cached = this.ready.get(path);
    if (cached) return Promise.resolve(cached);
    let req = this.running.get(path);
    if (!req) {
      const promise = this.deps.invoke('preview_proxy', { path }).then((file) => {
        const url = this.deps.assetUrl(file);
        this.ready.set(path, url);
        if (this.running.get(path) === req) this.running.delete(path);
        return url;
      });
      promise.catch(() => {
        if (this.running.get(path) === req) this.running.delete(path);
      });
      req = { refs: 0, promise };
      this.running.set(path, req);
    }
    req.refs += 1;
    return req.promise;
  }

  /** Drops one reference; a request left without any is cancelled a moment later. */
  release(path: string): void {
    const req = this.running.get(path);
    if (!req) return;
    req.refs = Math.max(0, req.refs - 1);
    if (req.refs > 0) return;
    this.deps.setTimeout(() => {
      if (this.running.get(path) === req && req.refs === 0) {
        this.running.delete(path);
        this.deps.invoke('cancel_preview', { path }).catch(() => {});
      }
    }, CANCEL_DELAY_MS);
  }
}

/** Whether a failed proxy request was a cancellation (which is not a failure to show). */
export function isCancellation(error: unknown): boolean {
  return String(error).includes('cancelled');
}
