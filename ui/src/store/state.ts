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

// The store's state, grouped by the area that owns it. Components select the
// fields they read (see `useStore`), so a change in one area re-renders only
// the views that read it.

/** The window: which screen shows, the settings and the interface language. */
export interface AppSlice {
  screen: Screen;
  settings: Settings | null;
  showSettings: boolean;
  lang: LangId | string;
}

/** The library: folders, items, their status and classes, the filters, places, scanning and indexing. */
export interface LibrarySlice {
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
  indexing: boolean;
  /** An indexing run started outside the page (the local API, the tray) is under way. */
  outsideIndexing: boolean;
  indexProgress: IndexProgress | null;
  scanning: boolean;
  scanProgress: ScanProgress | null;
}

/** Searching, the script dialog and the preview window. */
export interface SearchSlice {
  query: string;
  searching: boolean;
  searchResults: Shot[];
  searchTerms: string[];
  searchError: string | null;
  /** The person whose clips the search shows, or null. */
  searchPerson: string | null;
  scriptOpen: boolean;
  assembling: boolean;
  preview: PreviewSubject | null;
}

/** The editor's share of the store: bin, scenes and their narration, the project and its draft. */
export interface EditorSlice {
  scenes: unknown[];
  voiceId: string;
  ttsLang: string;
  generatingNarration: boolean;
  bin: Shot[];
  currentProject: { id: string | null; name: string };
  projectDirty: boolean;
  editorDraft: unknown | null;
  pendingOpen: string | null;
}

export type StoreState = AppSlice & LibrarySlice & SearchSlice & EditorSlice;

const initialApp = (browserLanguage?: string): AppSlice => ({
  screen: 'library',
  settings: null,
  showSettings: false,
  lang: detectLanguage(browserLanguage),
});

const initialLibrary = (): LibrarySlice => ({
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
  indexing: false,
  outsideIndexing: false,
  indexProgress: null,
  scanning: false,
  scanProgress: null,
});

const initialSearch = (): SearchSlice => ({
  query: '',
  searching: false,
  searchResults: [],
  searchTerms: [],
  searchError: null,
  searchPerson: null,
  scriptOpen: false,
  assembling: false,
  preview: null,
});

const initialEditor = (): EditorSlice => ({
  scenes: [],
  voiceId: 'aria',
  ttsLang: 'en',
  generatingNarration: false,
  bin: [],
  currentProject: { id: null, name: '' },
  projectDirty: false,
  editorDraft: null,
  pendingOpen: null,
});

export function initialState(browserLanguage?: string): StoreState {
  return { ...initialApp(browserLanguage), ...initialLibrary(), ...initialSearch(), ...initialEditor() };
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
