import { useEffect, useRef, useState } from 'react';
import { Copy, Lock, RefreshCw } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { errorText } from '../../lib/bridge';
import { parsePort, portFieldText, shareUpdate, type ShareStatus } from '../../lib/share';
import { cn } from '../../lib/cn';
import { useShareCommands } from '../../store/commandHooks';

/** The sharing section of the settings: on/off, address, access code and port. */
export function ShareSettingsPanel({ onStatus }: { onStatus?: (s: ShareStatus) => void }) {
  const store = useStore((s) => ({ deps: s.deps }));
  const t = useT();
  const { deps } = store;
  const share = useShareCommands();
  const [status, setStatus] = useState<ShareStatus | null>(null);
  const [code, setCode] = useState('');
  const [port, setPort] = useState('');
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const statusRef = useRef(onStatus);
  statusRef.current = onStatus;

  const take = (s: ShareStatus) => {
    setStatus(s);
    setCode(s.code ?? '');
    setPort(String(s.port ?? ''));
    statusRef.current?.(s);
  };

  useEffect(() => {
    if (!deps.desktop) return;
    share
      .status()
      .then((s) => s && take(s))
      .catch((e) => console.error('share status failed', e));
    return () => clearTimeout(copyTimer.current);
    // once when the section appears
  }, [deps, share]);

  if (!deps.desktop || !status) return null;

  const run = async (send: () => Promise<ShareStatus>) => {
    setBusy(true);
    try {
      const s = await send();
      if (s) take(s);
    } catch (e) {
      await deps.showMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const savePort = async () => {
    const n = parsePort(port);
    if (n === null) {
      await deps.showMessage(t('share.badPort'));
      return;
    }
    await run(() => share.update(shareUpdate({ port: n })));
  };

  const copy = async () => {
    const url = status.urls?.[0];
    if (!url) return;
    try {
      await navigator.clipboard.writeText(url);
    } catch {
      // a page without clipboard access still shows the address
    }
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), 1600);
  };

  const field = 'rounded-md border border-border bg-field px-2 py-1 text-[12.5px] text-text outline-none focus:border-accent';
  const small = 'rounded-md bg-panel-2 px-2.5 py-1 text-[12px] font-medium hover:bg-hairline-strong disabled:opacity-40';

  return (
    <section data-testid="share-settings">
      <h3 className="mb-2 text-[13px] font-semibold">{t('share.title')}</h3>
      <div className="rounded-xl border border-border bg-panel p-4">
        <div className="flex items-start gap-3">
          <p className="flex-1 text-[12px] text-muted">{t('share.desc')}</p>
          <button
            role="switch"
            aria-checked={status.enabled}
            aria-label={t('share.title')}
            disabled={!status.available || busy}
            onClick={() => void run(() => share.update(shareUpdate({ enabled: !status.enabled })))}
            className={cn(
              'relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-40',
              status.enabled ? 'bg-accent' : 'bg-hairline-strong',
            )}
          >
            <span className={cn('absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all', status.enabled ? 'left-[18px]' : 'left-0.5')} />
          </button>
        </div>
        {!status.available ? (
          <div className="mt-3 flex items-center gap-2 text-[12px] text-muted">
            <Lock size={13} /> {t('share.masUnavailable')}
          </div>
        ) : (
          <div className="mt-3 flex flex-col gap-3 text-[12px]">
            {status.error && <div className="text-rose-400" data-testid="share-error">{status.error}</div>}
            {status.running && (
              <div className="flex items-center gap-2">
                <span className="w-24 text-faint">{t('share.address')}</span>
                <span className="flex-1 truncate font-mono" data-testid="share-url">
                  {status.urls?.[0] ?? t('share.noNetwork')}
                </span>
                {status.urls?.[0] && (
                  <button className={small} onClick={() => void copy()}>
                    <Copy size={11} className="mr-1 inline" />
                    {copied ? t('common.copied') : t('common.copy')}
                  </button>
                )}
              </div>
            )}
            <div className="flex items-center gap-2">
              <span className="w-24 text-faint">{t('share.code')}</span>
              <input
                value={code}
                maxLength={64}
                spellCheck={false}
                onChange={(e) => setCode(e.target.value)}
                className={cn(field, 'w-40 font-mono')}
                aria-label={t('share.code')}
              />
              <button
                className={small}
                disabled={busy || code.trim() === (status.code ?? '')}
                onClick={() => void run(() => share.update(shareUpdate({ code })))}
              >
                {t('common.save')}
              </button>
              <button className={small} disabled={busy} onClick={() => void run(() => share.newCode())}>
                <RefreshCw size={11} className="mr-1 inline" />
                {t('share.newCode')}
              </button>
            </div>
            <div className="flex items-center gap-2">
              <span className="w-24 text-faint">{t('share.port')}</span>
              <input
                value={port}
                inputMode="numeric"
                onChange={(e) => setPort(portFieldText(e.target.value))}
                className={cn(field, 'w-24 font-mono')}
                aria-label={t('share.port')}
              />
              <button className={small} disabled={busy || port.trim() === String(status.port ?? '')} onClick={() => void savePort()}>
                {t('common.save')}
              </button>
            </div>
            <p className="text-[11.5px] text-faint">{t('share.hint')}</p>
          </div>
        )}
      </div>
    </section>
  );
}
