// Records the page receives from the backend. Only the fields the interface
// reads are typed; everything else is carried through unchanged.

export type MediaKind = 'clip' | 'image';

export interface MediaItem {
  id: string;
  path?: string;
  name: string;
  kind: MediaKind;
  dur?: number | null;
  w?: number | null;
  h?: number | null;
  /** The file's size as the backend words it ("63 KB"); older sessions may hold bytes. */
  size?: string | number | null;
  format?: string | null;
  ratio?: number | null;
  thumb?: string | null;
  [other: string]: unknown;
}

export interface Shot {
  id: string;
  path: string;
  source: string;
  thumb: string;
  start: number;
  end: number;
  score: number;
  kind: MediaKind;
  speech?: string | null;
  caption?: string | null;
  onscreen?: string | null;
  [other: string]: unknown;
}

export interface LibrarySummary {
  videos: number;
  frames: number;
  [other: string]: unknown;
}

export interface Session {
  sources?: string[];
  items?: MediaItem[];
}

export interface Settings {
  language?: string;
  onboarded?: boolean;
  voice_id?: string;
  [other: string]: unknown;
}

export interface ClassGroup {
  key: string;
  count: number;
  paths: string[];
  hex?: string;
}

export type ClassDim = 'smartGroup' | 'smart' | 'tagGroup' | 'tag' | 'color';

export interface ClassFilter {
  dim: ClassDim;
  key: string;
}

export interface PendingImport {
  root: string;
  stage: string;
}

export interface ScanProgress {
  done: number;
  total: number;
}

export interface IndexProgress {
  done: number;
  total: number;
  file: string;
  /** Set on the last event of an indexing run. */
  last?: boolean;
}

export interface LibraryStatus {
  missing_paths: string[];
  offline_sources: string[];
}

export interface PreviewSubject {
  path: string;
  kind: MediaKind;
  name: string;
  start?: number;
  end?: number;
  hint?: string | null;
}
