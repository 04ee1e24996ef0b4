import { useEffect, useState, type SyntheticEvent } from 'react';
import { assetUrl, invoke, listenEvent } from './bridge';
import { ProxyTable, isCancellation } from './playbackProxy';

const table = new ProxyTable({
  invoke,
  assetUrl,
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
});

export interface PlaybackSource {
  src: string;
  converting: boolean;
  pct: number | null;
  failed: boolean;
  onError: () => void;
  onLoadedMetadata: (e: SyntheticEvent<HTMLVideoElement>) => void;
}

/**
 * The source to play a local video from: the file itself, or, once the web view
 * has failed to decode it, a converted proxy (with its conversion progress).
 */
export function usePlaybackProxy(path: string): PlaybackSource {
  const [needs, setNeeds] = useState(() => table.needsProxy.has(path));
  const [proxyUrl, setProxyUrl] = useState<string | null>(() => table.ready.get(path) ?? null);
  const [pct, setPct] = useState<number | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    setNeeds(table.needsProxy.has(path));
    setProxyUrl(table.ready.get(path) ?? null);
    setPct(null);
    setFailed(false);
  }, [path]);

  useEffect(() => {
    if (!needs || proxyUrl) return;
    let live = true;
    const stop = listenEvent<{ path: string; pct: number }>('preview-progress', (p) => {
      if (live && p?.path === path) setPct(p.pct);
    });
    table.acquire(path).then(
      (url) => live && setProxyUrl(url),
      (e) => {
        if (live && !isCancellation(e)) setFailed(true);
      },
    );
    return () => {
      live = false;
      table.release(path);
      stop.then((s) => s()).catch(() => {});
    };
  }, [needs, proxyUrl, path]);

  const switchToProxy = () => {
    if (proxyUrl) {
      setFailed(true);
      return;
    }
    table.needsProxy.add(path);
    setNeeds(true);
  };

  return {
    src: needs ? (proxyUrl ?? '') : assetUrl(path),
    converting: needs && !proxyUrl && !failed,
    pct,
    failed,
    onError: switchToProxy,
    onLoadedMetadata: (e) => {
      if (e.currentTarget.videoWidth === 0) switchToProxy();
    },
  };
}
