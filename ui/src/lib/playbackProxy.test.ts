import { invokeVia } from './commands';
import { describe, expect, it } from 'vitest';
import { ProxyTable, isCancellation, type ProxyDeps } from './playbackProxy';

function fakeDeps() {
  const calls: [string, Record<string, unknown>][] = [];
  const timers: (() => void)[] = [];
  const answers = new Map<string, { resolve: (v: string) => void; reject: (e: unknown) => void }>();
  const deps: ProxyDeps = {
    invoke: invokeVia((cmd, args) => {
      calls.push([cmd, args]);
      if (cmd !== 'preview_proxy') return Promise.resolve(null);
      return new Promise((resolve, reject) => answers.set(String(args.path), { resolve: resolve as (v: string) => void, reject }));
    }),
    assetUrl: (p) => `asset://${p}`,
    setTimeout: (fn) => timers.push(fn),
  };
  const flush = () => timers.splice(0).forEach((fn) => fn());
  return { deps, calls, answers, flush };
}

describe('playback proxies', () => {
  it('two views share one request; leaving both cancels it once, after the delay', async () => {
    const f = fakeDeps();
    const table = new ProxyTable(f.deps);
    const a = table.acquire('/v.mov');
    const b = table.acquire('/v.mov');
    expect(f.calls).toEqual([['preview_proxy', { path: '/v.mov' }]]);
    table.release('/v.mov');
    f.flush();
    expect(f.calls).toHaveLength(1); // one view still holds it
    table.release('/v.mov');
    expect(f.calls).toHaveLength(1); // not before the delay
    f.flush();
    expect(f.calls).toEqual([
      ['preview_proxy', { path: '/v.mov' }],
      ['cancel_preview', { path: '/v.mov' }],
    ]);
    f.answers.get('/v.mov')!.reject('preview cancelled');
    await expect(a).rejects.toSatisfy(isCancellation);
    await expect(b).rejects.toSatisfy(isCancellation);
  });

  it('a view that comes back within the delay keeps the request; a finished proxy is cached', async () => {
    const f = fakeDeps();
    const table = new ProxyTable(f.deps);
    void table.acquire('/v.mov');
    table.release('/v.mov');
    const again = table.acquire('/v.mov');
    f.flush();
    expect(f.calls.map((c) => c[0])).toEqual(['preview_proxy']);
    f.answers.get('/v.mov')!.resolve('/cache/previews/v.mp4');
    expect(await again).toBe('asset:///cache/previews/v.mp4');
    table.release('/v.mov');
    f.flush();
    expect(await table.acquire('/v.mov')).toBe('asset:///cache/previews/v.mp4');
    expect(f.calls.map((c) => c[0])).toEqual(['preview_proxy']);
  });

  it('a failed request can be tried again by a later view', async () => {
    const f = fakeDeps();
    const table = new ProxyTable(f.deps);
    const first = table.acquire('/v.mov');
    f.answers.get('/v.mov')!.reject('ffmpeg exited with status 1');
    await expect(first).rejects.toBe('ffmpeg exited with status 1');
    expect(isCancellation('ffmpeg exited with status 1')).toBe(false);
    void table.acquire('/v.mov');
    expect(f.calls.map((c) => c[0])).toEqual(['preview_proxy', 'preview_proxy']);
  });
});
