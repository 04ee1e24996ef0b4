import { useEffect, useRef, useState } from 'react';
import { FileText, Search, X } from 'lucide-react';
import { useStore, useT } from '../../store/Store';
import { searchShortcutHint } from '../../lib/platform';

export const SUGGESTIONS = [
  'aerial view of a coastline',
  'a city street at night with neon lights',
  'golden hour close-up',
  'snowy mountains',
  'a person giving a speech',
  'ocean waves breaking on the beach',
];

const DEBOUNCE_MS = 280;

/** The header's search field: describe a shot, or open the script dialog. */
export function OmniSearchBox() {
  const store = useStore((s) => ({ clearSearch: s.clearSearch, query: s.query, runSearch: s.runSearch, screen: s.screen, setQuery: s.setQuery, setScreen: s.setScreen, setScriptOpen: s.setScriptOpen }));
  const t = useT();
  const { query, screen } = store;
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<number>();
  const closeTimer = useRef<number>();
  const [focused, setFocused] = useState(false);
  const [panel, setPanel] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        input.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => () => {
    window.clearTimeout(timer.current);
    window.clearTimeout(closeTimer.current);
  }, []);

  const onChange = (text: string) => {
    store.setQuery(text);
    if (text.trim() !== '' && screen !== 'library') store.setScreen('library');
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => void store.runSearch(text), DEBOUNCE_MS);
  };

  const clear = () => {
    window.clearTimeout(timer.current);
    store.clearSearch();
  };

  const choose = (phrase: string) => {
    window.clearTimeout(timer.current);
    if (screen !== 'library') store.setScreen('library');
    void store.runSearch(phrase);
    input.current?.focus();
  };

  return (
    <div className="relative flex items-center gap-2" data-testid="omni">
      <div
        className={
          'flex h-8 flex-1 items-center gap-2 rounded-lg border bg-field px-2.5 transition-colors ' +
          (focused ? 'border-accent/60' : 'border-border')
        }
      >
        <Search size={14} className="shrink-0 text-muted" />
        <input
          ref={input}
          data-testid="omni-input"
          className="min-w-0 flex-1 bg-transparent text-[13px] outline-none placeholder:text-faint"
          placeholder={t('omni.placeholder')}
          value={query}
          onChange={(e) => onChange(e.target.value)}
          onFocus={() => {
            window.clearTimeout(closeTimer.current);
            setFocused(true);
            setPanel(true);
          }}
          onBlur={() => {
            setFocused(false);
            closeTimer.current = window.setTimeout(() => setPanel(false), 150);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              input.current?.blur();
              clear();
            }
          }}
        />
        {query ? (
          <button className="text-muted hover:text-text" aria-label="Clear search" onClick={clear}>
            <X size={14} />
          </button>
        ) : (
          <kbd className="rounded border border-border px-1 text-[10.5px] text-faint" data-testid="omni-shortcut">
            {searchShortcutHint(navigator.userAgent)}
          </kbd>
        )}
      </div>
      <button
        className="flex h-8 shrink-0 items-center gap-1.5 rounded-lg bg-panel-2 px-2.5 text-[12.5px] font-medium hover:bg-hairline-strong"
        title={t('omni.scriptTip')}
        onClick={() => store.setScriptOpen(true)}
      >
        <FileText size={14} /> {t('omni.script')}
      </button>
      {panel && query === '' && (
        <div
          className="absolute left-0 right-0 top-10 z-40 rounded-xl border border-border bg-panel p-3 shadow-2xl"
          data-testid="omni-suggestions"
          onMouseDown={(e) => e.preventDefault()}
        >
          <div className="mb-2 text-[12px] text-muted">{t('search.tryDescribe')}</div>
          <div className="flex flex-wrap gap-1.5">
            {SUGGESTIONS.map((s) => (
              <button
                key={s}
                className="rounded-full bg-panel-2 px-2.5 py-1 text-[12px] hover:bg-accent-soft hover:text-accent"
                onClick={() => choose(s)}
              >
                {s}
              </button>
            ))}
          </div>
          <div className="mt-2 text-[11px] text-faint">{t('omni.localHint')}</div>
        </div>
      )}
    </div>
  );
}
