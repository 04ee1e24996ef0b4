import type {
  ClassFilter,
  ClassGroup,
  IndexProgress,
  LibrarySummary,
  MediaItem,
  MediaKind,
  PreviewSubject,
  ScanProgress,
  Settings,
  Shot,
} from '../lib/types';
import { detectLanguage, type LangId } from '../lib/language';

export type Screen = 'library' | 'editor';

export interface StoreState {
  screen: Screen;
  sources: string[];
  items: MediaItem[];
  indexed: LibrarySummary | null;
  missingPaths: Set<string>;
  offlineSources: Set<string>;
  titles: Map<string, string>;
  folderFilter: string | null;
  smartFolders: ClassGroup[];
  smartTags: ClassGroup[];
  colorBuckets: ClassGroup[];
  classFilter: ClassFilter | null;
  kindFilter: MediaKind | null;
  placesOpen: boolean;
  places: unknown[];
  query: string;
  searching: boolean;
  searchResults: Shot[];
  searchTerms: string[];
  searchError: string | null;
  scriptOpen: boolean;
  assembling: boolean;
  scenes: unknown[];
  voiceId: string;
  ttsLang: string;
  generatingNarration: boolean;
  indexing: boolean;
  indexProgress: IndexProgress | null;
  scanning: boolean;
  scanProgress: ScanProgress | null;
  bin: Shot[];
  currentProject: { id: string | null; name: string };
  projectDirty: boolean;
  editorDraft: unknown | null;
  pendingOpen: string | null;
  settings: Settings | null;
  showSettings: boolean;
  lang: LangId | string;
  preview: PreviewSubject | null;
}

export function initialState(browserLanguage?: string): StoreState {
  return {
    screen: 'library',
    sources: [],
    items: [],
    indexed: null,
    missingPaths: new Set(),
    offlineSources: new Set(),
    titles: new Map(),
    folderFilter: null,
    smartFolders: [],
    smartTags: [],
    colorBuckets: [],
    classFilter: null,
    kindFilter: null,
    placesOpen: false,
    places: [],
    query: '',
    searching: false,
    searchResults: [],
    searchTerms: [],
    searchError: null,
    scriptOpen: false,
    assembling: false,
    scenes: [],
    voiceId: 'aria',
    ttsLang: 'en',
    generatingNarration: false,
    indexing: false,
    indexProgress: null,
    scanning: false,
    scanProgress: null,
    bin: [],
    currentProject: { id: null, name: '' },
    projectDirty: false,
    editorDraft: null,
    pendingOpen: null,
    settings: null,
    showSettings: false,
    lang: detectLanguage(browserLanguage),
    preview: null,
  };
}

/** A tiny observable holder of the store's state. */
export class StateBox {
  private state: StoreState;
  private listeners = new Set<() => void>();

  constructor(state: StoreState) {
    this.state = state;
  }

  get = (): StoreState => this.state;

  set = (patch: Partial<StoreState>): void => {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  };

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}
