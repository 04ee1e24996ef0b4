// The typed command client's declarations: every command the page may send
// with its argument keys, and the answer the page reads from it.
//
// The keys of the commands in the backend's table are generated at build time
// (commands.gen.ts, from `print_command_table`); a command the backend does not
// have yet is declared below in PENDING_COMMANDS until it lands, and is then
// taken out (the contract check fails on a pending command the table has). A
// renamed command or argument key therefore fails the type check of its caller. The answers are written by hand beside them.
import type { TableCommands } from './commands.gen';
import type {
  ClassGroup,
  LibraryStatus,
  LibrarySummary,
  MediaItem,
  PendingImport,
  Session,
  Settings,
  Shot,
} from './types';
import type { RecordedDateAnswer } from './dates';
import type { BenchResult } from './settingsModels';
import type { Person } from './people';
import type { PlaceEntry } from './places';
import type { ReframeResult } from './tools/reframe';
import type { BeatGrid } from './tools/beats';
import type { ShareStatus } from './share';

/** Commands the page sends before the backend has them: their argument keys (none now). */
export const PENDING_COMMANDS = {
} as const satisfies Record<string, readonly string[]>;

/** Keys the page sends that no backend argument reads (and the table therefore omits). */
export const UNREAD_KEYS = {} as const satisfies Record<string, readonly string[]>;

type ArgsOfKeys<T extends readonly string[]> = { [K in T[number]]: unknown };
type PendingCommands = { [K in keyof typeof PENDING_COMMANDS]: ArgsOfKeys<(typeof PENDING_COMMANDS)[K]> };
type Unread<K> = K extends keyof typeof UNREAD_KEYS ? Partial<ArgsOfKeys<(typeof UNREAD_KEYS)[K]>> : unknown;

/** Every command with its arguments: the backend's table, then the pending ones it lacks. */
export type Commands = TableCommands & Omit<PendingCommands, keyof TableCommands>;
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K] & Unread<K>;

export interface Analysis {
  tags?: string[];
  colors?: string[];
  description?: string;
  scenes?: { t: number; text: string }[];
  onscreen?: { t?: number; text: string }[];
}

export interface Frame {
  t: number;
  thumb: string;
}

export interface CacheInfo {
  thumbs_mb: number;
  frames_mb: number;
  index_mb: number;
  total_mb: number;
}

export interface UpdateInfo {
  version: string;
  notes?: string;
}

export interface ProjectSummary {
  id: string;
  name: string;
  created_at: number;
  updated_at: number;
}

export interface Voices {
  installed: boolean;
  presets: { id: string; name: string; gender: string }[];
  clone_ready: boolean;
  multilingual: boolean;
}

export interface ClassifyAnswer {
  folders?: ClassGroup[];
  tags?: ClassGroup[];
  colors?: ClassGroup[];
}

export interface TrashAnswer {
  summary: LibrarySummary | null;
  failed?: string[];
}

export interface TimedSegment {
  start: number;
  end: number;
  text: string;
}

/** What each command answers, as far as the page reads it; unlisted ones answer nothing it reads. */
export interface Answers {
  get_settings: Settings;
  load_session: Session | null;
  list_sources: string[];
  load_library: LibrarySummary | null;
  library_status: LibraryStatus;
  pending_imports: PendingImport[];
  take_pending_open: string | null;
  pick_folder: string | null;
  scan_library: MediaItem[];
  index_source: LibrarySummary | null;
  add_folder: LibrarySummary | null;
  remove_source: LibrarySummary | null;
  remove_items: LibrarySummary | null;
  trash_items: TrashAnswer;
  classify: ClassifyAnswer;
  best_covers: { path: string; thumb: string }[];
  list_item_titles: Record<string, string>;
  get_item_meta: { tags?: string[]; rating?: number };
  get_frames: Frame[];
  analyze_item: Analysis;
  recorded_date: RecordedDateAnswer;
  expand_query: string[];
  search: Shot[];
  search_text: Shot[];
  person_clips: Shot[];
  list_people: Person[];
  rename_person: Person[];
  list_places: PlaceEntry[];
  set_place: PlaceEntry[];
  clear_place: PlaceEntry[];
  installed_models: string[];
  cache_info: CacheInfo;
  benchmark_machine: BenchResult;
  clear_cache: number;
  check_update: UpdateInfo | null;
  share_status: ShareStatus;
  share_update: ShareStatus;
  share_new_code: ShareStatus;
  list_projects: ProjectSummary[];
  save_project: ProjectSummary;
  load_project: { id: string; name: string; data: unknown } | null;
  audio_duration: number;
  preview_proxy: string;
  export_timeline: string;
  erase_clip: string;
  reframe_clip: ReframeResult;
  detect_beats: BeatGrid;
  transcribe_audio: TimedSegment[];
  tts_voices: Voices;
  tts_generate: { audio_path: string; dur: number };
}

export type AnswerOf<K> = K extends keyof Answers ? Answers[K] : unknown;

/** The arguments of a call: optional when the command takes none. */
export type CallArgs<K extends CommandName> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** Sends a command: its name and argument keys are checked against the declarations above. */
export type Invoke = <K extends CommandName>(command: K, ...args: CallArgs<K>) => Promise<AnswerOf<K>>;

/** The typed client over a sender of plain names and arguments (the shell's bridge, a test's fake). */
export function invokeVia(send: (command: string, args: Record<string, unknown>) => Promise<unknown>): Invoke {
  return ((command: string, args?: object) => send(command, (args ?? {}) as Record<string, unknown>)) as Invoke;
}
