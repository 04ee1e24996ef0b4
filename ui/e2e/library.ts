// The library most page tests open: one source folder and its items, answered
// by the recording mock, and the grid's cards.
import type { Page } from 'playwright-core';
import { MockShell } from './harness';
import { libraryItems } from './fixtures';

export const ROOT = '/media/trip';
export const ITEMS = libraryItems(ROOT);

export type ShellAnswers = ConstructorParameters<typeof MockShell>[0];

/** A shell whose session and library hold ITEMS under ROOT. */
export function withLibrary(extra: ShellAnswers = {}): MockShell {
  return new MockShell({
    load_session: () => ({ sources: [ROOT], items: ITEMS }),
    load_library: () => ({ videos: 9, frames: 120 }),
    ...extra,
  });
}

/** The same library with the image and face models installed. */
export function withModels(extra: ShellAnswers = {}): MockShell {
  return withLibrary({ installed_models: () => ['siglip-b16', 'faces-yunet-sface'], ...extra });
}

export const cards = (page: Page) => page.locator('[data-testid=media-card]');

// A dark map style with no tiles: enough for the map to load and draw the points.
export const LOCAL_STYLE = {
  version: 8,
  glyphs: 'https://glyphs.invalid/{fontstack}/{range}.pbf',
  sources: {},
  layers: [{ id: 'background', type: 'background', paint: { 'background-color': '#101014' } }],
};
