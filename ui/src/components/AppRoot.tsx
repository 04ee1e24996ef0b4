import { useEffect } from 'react';
import { Settings as SettingsIcon } from 'lucide-react';
import { useStore, useStoreActions, useT } from '../store/Store';
import { isDesktop, listenEvent } from '../lib/bridge';
import { startUp } from '../store/startup';
import type { IndexProgress } from '../lib/types';
import { cn } from '../lib/cn';
import { StatusBar } from './StatusBar';
import { LibraryScreen } from './library/LibraryScreen';
import { EditorScreen } from './editor/EditorScreen';
import { OmniSearchBox } from './search/OmniSearchBox';
import { ScriptDialog } from './search/ScriptDialog';
import { PreviewModal } from './search/PreviewModal';
import { SettingsPanel } from './settings/SettingsPanel';
import { UpdateToast } from './UpdateToast';
import { useEditorCommands } from '../store/commandHooks';

function Header() {
  const { screen, setScreen, bin, setShowSettings } = useStore((s) => ({ screen: s.screen, setScreen: s.setScreen, bin: s.bin, setShowSettings: s.setShowSettings }));
  const t = useT();
  const tab = (active: boolean) =>
    cn(
      'flex items-center gap-1.5 rounded-md px-3 py-1 text-[12.5px] font-medium transition-colors',
      active ? 'bg-panel-2 text-text shadow-sm' : 'text-muted hover:text-text',
    );
  return (
    <header className="drag-region flex h-[52px] shrink-0 items-center gap-4 border-b border-hairline bg-win px-4">
      <div className="flex items-center gap-2">
        <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden>
          <rect x="1" y="3" width="16" height="12" rx="3" fill="none" stroke="var(--accent)" strokeWidth="1.6" />
          <circle cx="9" cy="9" r="2.6" fill="var(--accent)" />
        </svg>
        <span className="text-[15px] font-semibold tracking-tight">
          Tovimar<span className="text-accent">.</span>
        </span>
      </div>
      <nav className="flex rounded-lg bg-field p-0.5" data-testid="nav">
        <button className={tab(screen === 'library')} onClick={() => setScreen('library')}>
          {t('nav.library')}
        </button>
        <button className={tab(screen === 'editor')} onClick={() => setScreen('editor')}>
          {t('nav.editor')}
          {bin.length > 0 && (
            <span className="rounded-full bg-accent-soft px-1.5 text-[10.5px] text-accent">{bin.length}</span>
          )}
        </button>
      </nav>
      <div className="flex flex-1 justify-center">
        <div className="w-full min-w-[320px] max-w-[560px]" data-slot="search">
          <OmniSearchBox />
        </div>
      </div>
      <button
        className="rounded-md p-1.5 text-muted hover:bg-panel-2 hover:text-text"
        title={t('common.settings')}
        onClick={() => setShowSettings(true)}
      >
        <SettingsIcon size={17} />
      </button>
    </header>
  );
}

let started = false;

export function AppRoot() {
  const store = useStore((s) => ({ screen: s.screen, scriptOpen: s.scriptOpen, showSettings: s.showSettings }));
  const actions = useStoreActions();
  const { screen } = store;
  const { box, deps } = actions;
  const editorCommands = useEditorCommands();

  useEffect(() => {
    if (!isDesktop || started) return;
    started = true;
    void startUp(box, actions, deps, navigator.language);

    const takePendingOpen = async () => {
      try {
        const id = await editorCommands.takePendingOpen();
        if (id) box.set({ pendingOpen: id, screen: 'editor' });
      } catch (e) {
        console.error(e);
      }
    };
    void takePendingOpen();
    // A run the page did not start (the local API, the tray) shows as one of its own
    // until its last event; a run that ends without one is let go after a quiet minute.
    let quiet = 0;
    void listenEvent<IndexProgress>('index-progress', (p) => {
      const outside = !box.get().indexing && p?.last !== true;
      box.set({ indexProgress: p, outsideIndexing: outside });
      window.clearTimeout(quiet);
      if (outside) quiet = window.setTimeout(() => box.set({ outsideIndexing: false }), 60_000);
    });
    void listenEvent('open-project', () => void takePendingOpen());
    void listenEvent('library-changed', () => {
      box.set({ outsideIndexing: false });
      void actions.reloadLibrary();
    });
  }, [box, deps, actions, editorCommands]);

  return (
    <div className="flex h-full flex-col bg-bg">
      <Header />
      <div className="relative min-h-0 flex-1">
        {screen === 'library' ? <LibraryScreen /> : <EditorScreen />}
      </div>
      <StatusBar />
      {store.scriptOpen && <ScriptDialog />}
      <PreviewModal />
      {store.showSettings && <SettingsPanel />}
      <UpdateToast />
    </div>
  );
}
