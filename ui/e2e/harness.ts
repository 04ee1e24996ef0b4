// Test harness for the built page: a static server for dist/, Debian's Chromium
// through playwright-core, and a mock of the shell's page interface whose
// commands are answered (and recorded) on the Node side.
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type Page } from 'playwright-core';
import { seedHue as hue } from '../src/lib/seed';

export const UI_DIR = resolve(import.meta.dirname, '..');
export const DIST = join(UI_DIR, 'dist');
export const RESULTS = join(UI_DIR, 'test-results');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};


// A generated picture standing in for a thumbnail file.
function fakeThumb(path: string): string {
  const a = hue(path);
  const b = (a + 70) % 360;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="480" height="320" viewBox="0 0 480 320">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${a},55%,55%)"/><stop offset="1" stop-color="hsl(${b},50%,22%)"/></linearGradient></defs>
<rect width="480" height="320" fill="url(#g)"/><circle cx="${120 + (a % 240)}" cy="120" r="46" fill="hsla(${(a + 180) % 360},80%,80%,0.55)"/>
<path d="M0 320 L${140 + (b % 120)} ${170 + (a % 60)} L300 260 L380 200 L480 280 L480 320 Z" fill="hsla(${b},40%,12%,0.8)"/></svg>`;
}

export async function startServer(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/ is missing: run `npm run build` first');
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname === '/__asset') {
      res.writeHead(200, { 'content-type': 'image/svg+xml' });
      res.end(fakeThumb(url.searchParams.get('path') ?? ''));
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = normalize(join(DIST, rel));
    if (!file.startsWith(DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(() => r())) };
}

export const CHROMIUM = process.env.TOVIMAR_CHROMIUM ?? '/usr/bin/chromium';

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      // the places map needs WebGL: software rendering
      '--use-angle=swiftshader',
      '--enable-unsafe-swiftshader',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Handler = (args: Record<string, unknown>, call: Call) => unknown | Promise<unknown>;

/** Thrown from a handler: the command is rejected with this text and code, as the shell rejects a failed command. */
export class CommandError {
  constructor(
    public text: string,
    public code = 'internal',
  ) {}
}

/** Every command and key set any page of this test run sent (for the contract check). */
export const allCalls: Call[] = [];

export class MockShell {
  calls: Call[] = [];
  messages: string[] = [];
  questions: string[] = [];
  logs: { level: string; message: string }[] = [];
  answerQuestions = true;
  /** While set, a message dialog stays open until this settles. */
  holdMessages: Promise<void> | null = null;
  /** What the open-file dialog answers (null: cancelled). */
  openAnswer: string | null = null;
  /** What the save dialog answers (null: cancelled), and the dialogs it was opened with. */
  saveAnswer: string | null = null;
  saves: { defaultPath: string; filters: unknown }[] = [];
  handlers: Record<string, Handler> = {};
  page!: Page;

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...DEFAULT_HANDLERS, ...handlers };
  }

  on(cmd: string, handler: Handler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  async attach(page: Page): Promise<void> {
    this.page = page;
    await page.exposeFunction('__mockInvoke', async (cmd: string, args: Record<string, unknown>) => {
      const call = { cmd, args: args ?? {} };
      this.calls.push(call);
      allCalls.push(call);
      if (cmd === 'log_frontend') this.logs.push({ level: String(call.args.level), message: String(call.args.message) });
      const h = this.handlers[cmd];
      if (!h) return { ok: null };
      try {
        return { ok: (await h(call.args, call)) ?? null };
      } catch (e) {
        return e instanceof CommandError
          ? { error: { code: e.code, message: e.text } }
          : { error: { code: 'internal', message: String(e) } };
      }
    });
    await page.exposeFunction('__mockDialog', async (kind: string, text: string) => {
      if (kind === 'open') return this.openAnswer;
      if (kind === 'message') {
        this.messages.push(text);
        if (this.holdMessages) await this.holdMessages;
      } else this.questions.push(text);
      return kind === 'ask' ? this.answerQuestions : null;
    });
    await page.exposeFunction('__mockSave', async (options: { defaultPath: string; filters: unknown }) => {
      this.saves.push(options);
      return this.saveAnswer;
    });
    await page.addInitScript(() => {
      type Fn = (payload: unknown) => void;
      const listeners = new Map<string, Set<Fn>>();
      const w = window as unknown as Record<string, any>;
      w.__mockEmit = (name: string, payload: unknown) => {
        for (const fn of listeners.get(name) ?? []) fn(payload);
        return (listeners.get(name) ?? new Set()).size;
      };
      w.__TOVIMAR__ = {
        async invoke(cmd: string, args: Record<string, unknown>) {
          const r = await w.__mockInvoke(cmd, args);
          if (r && 'error' in r) throw r.error;
          return r.ok;
        },
        listen(name: string, fn: Fn) {
          if (!listeners.has(name)) listeners.set(name, new Set());
          listeners.get(name)!.add(fn);
          return Promise.resolve(() => listeners.get(name)!.delete(fn));
        },
        assetUrl(path: string) {
          return '/__asset?path=' + encodeURIComponent(path);
        },
        dialog: {
          message: (text: string) => w.__mockDialog('message', text),
          ask: (text: string) => w.__mockDialog('ask', text),
          open: () => w.__mockDialog('open', ''),
          save: (options: unknown) => w.__mockSave(options),
        },
      };
    });
  }

  /** Fires a backend event; resolves to the number of listeners that got it. */
  emit(name: string, payload: unknown = null): Promise<number> {
    return this.page.evaluate(([n, p]) => (window as any).__mockEmit(n, p), [name, payload] as const);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

const DEFAULT_HANDLERS: Record<string, Handler> = {
  get_settings: () => ({ language: 'en', onboarded: true, voice_id: 'aria' }),
  load_session: () => null,
  list_sources: () => [],
  library_status: () => ({ missing_paths: [], offline_sources: [] }),
  load_library: () => null,
  pending_imports: () => [],
  take_pending_open: () => null,
  list_item_titles: () => ({}),
  classify: () => ({ folders: [], tags: [], colors: [] }),
  best_covers: () => [],
  save_session: () => null,
  get_item_meta: () => ({ tags: [], rating: 0 }),
  get_frames: () => [],
  analyze_item: () => ({ tags: [], colors: [], description: '', scenes: [], onscreen: [] }),
  recorded_date: () => ({ text: null, millis: null, source: 'file' }),
};

/** Waits until the predicate holds, polling. */
export async function until(pred: () => boolean, what: string, timeoutMs = 10_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** A promise with its resolver, to hold a command's answer back. */
export function gate<T = void>(): { promise: Promise<T>; open: (v: T) => void } {
  let open!: (v: T) => void;
  const promise = new Promise<T>((r) => (open = r));
  return { promise, open };
}
