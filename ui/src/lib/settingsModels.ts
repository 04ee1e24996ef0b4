// The models the settings offer: the search-model tiers and the feature models.

export interface ModelTier {
  id: string;
  tier: string;
  params_m: number;
  dim: number;
  map: number;
  top1: number;
  download_mb: number;
  est_fps: number;
  est_min_per_hour: number;
  enabled: boolean;
  available: boolean;
}

export interface BenchResult {
  cpu?: string;
  cores?: number;
  ram_gb?: number;
  eff_tflops?: number;
  frame_ms?: number;
  device?: string | null;
  machine_tier?: string;
  recommended_model?: string;
  models?: ModelTier[];
  [other: string]: unknown;
}

const tier = (id: string, name: string, params_m: number, dim: number, map: number, top1: number, download_mb: number, open: boolean): ModelTier => ({
  id,
  tier: name,
  params_m,
  dim,
  map,
  top1,
  download_mb,
  est_fps: 0,
  est_min_per_hour: 0,
  enabled: open,
  available: open,
});

/** The tiers shown while there is no measurement. */
export const BUILTIN_TIERS: ModelTier[] = [
  tier('mobileclip-s2', 'Lite', 99, 512, 0.503, 0.579, 405, true),
  tier('siglip-b16', 'Balanced', 203, 768, 0.524, 0.79, 815, true),
  tier('siglip-so400m', 'Pro', 878, 1152, 0, 0, 3500, false),
];

export const DEFAULT_MODEL = 'siglip-b16';

/** The feature models and their download sizes in MB. */
export const FEATURE_MODELS: [string, number][] = [
  ['chatterbox-turbo', 561],
  ['chatterbox-multilingual', 1500],
  ['whisper-base', 148],
  ['caption-internvl3-1b', 960],
  ['ocr-ppocrv6-tiny', 6],
  ['faces-yunet-sface', 39],
  ['text-e5-small', 129],
  ['migan', 27],
  ['yolox', 19],
];

export interface DownloadEvent {
  id: string;
  file?: string;
  downloaded?: number;
  total?: number;
  stage?: string;
}

export interface DownloadState {
  pct: number;
  stage: string;
}

/** The progress map after one `model-download` payload; "done" removes the model. */
export function applyDownloadEvent(progress: Record<string, DownloadState>, e: DownloadEvent): Record<string, DownloadState> {
  const next = { ...progress };
  if (e.stage === 'done') delete next[e.id];
  else {
    const total = Number(e.total ?? 0);
    next[e.id] = { pct: total > 0 ? Math.round((Number(e.downloaded ?? 0) / total) * 100) : 0, stage: e.stage ?? 'downloading' };
  }
  return next;
}

/** A download cancelled by the user ends with this marker in its error text and is not reported. */
export const isCancelled = (error: string) => error.includes('__cancelled__');
