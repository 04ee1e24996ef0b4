import { useEffect, useRef, useState } from 'react';
import { useStore, useT } from '../../store/Store';
import { splitScript } from '../../lib/search';
import { Spinner } from '../Spinner';

/** Paste a script; each line becomes a scene of a rough cut. */
export function ScriptDialog() {
  const store = useStore((s) => ({ assembleScript: s.assembleScript, assembling: s.assembling, box: s.box, setScriptOpen: s.setScriptOpen }));
  const t = useT();
  const { assembling } = store;
  const [text, setText] = useState('');
  const area = useRef<HTMLTextAreaElement>(null);
  const shots = splitScript(text).length;

  useEffect(() => {
    const id = window.setTimeout(() => area.current?.focus(), 120);
    return () => window.clearTimeout(id);
  }, []);

  const close = () => {
    if (!store.box.get().assembling) store.setScriptOpen(false);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="w-[560px] max-w-[92vw] rounded-2xl border border-border bg-panel p-5 shadow-2xl" data-testid="script-dialog">
        <h2 className="text-[16px] font-semibold">{t('script.title')}</h2>
        <p className="mt-1 text-[12.5px] text-muted">{t('script.subtitle')}</p>
        <textarea
          ref={area}
          className="mt-3 h-48 w-full resize-none rounded-lg border border-border bg-field p-3 text-[13px] outline-none focus:border-accent/60"
          placeholder={t('script.placeholder')}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="mt-3 flex items-center gap-3">
          <button className="text-[12.5px] text-accent hover:underline" onClick={() => setText(t('script.exampleScript'))}>
            {t('script.useExample')}
          </button>
          {shots > 0 && <span className="text-[12px] text-muted">{t('script.shotsCount', { n: shots })}</span>}
          <div className="flex-1" />
          <button className="rounded-md px-3 py-1.5 text-[12.5px] text-muted hover:text-text" disabled={assembling} onClick={close}>
            {t('common.cancel')}
          </button>
          <button
            className="flex items-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-[12.5px] font-medium text-white disabled:opacity-40"
            disabled={shots === 0 || assembling}
            onClick={() => void store.assembleScript(text)}
          >
            {assembling && <Spinner size={12} className="text-white" />}
            {assembling ? t('script.matching') : t('script.assemble')}
          </button>
        </div>
      </div>
    </div>
  );
}
