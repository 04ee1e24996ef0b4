// A test page for the editor tools: a fixed project, the export controls and
// the erase tools of its second clip, with the clips shown as JSON.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { StoreProvider } from '../src/store/Store';
import { ExportFilmSection, ExportProgressLine, ExportTopButtons, useExports } from '../src/components/editor-tools/Exports';
import { EraseOverlay, EraseSection, useErase } from '../src/components/editor-tools/Erase';
import { BeatSyncPanel, useBeatGrid } from '../src/components/editor-tools/Beats';
import type { ExportHost, ToolClip } from '../src/lib/tools/operations';
import { TOOLS_PROJECT } from './toolsFixture';

function ToolsFixture() {
  const [clips, setClips] = useState<ToolClip[]>(TOOLS_PROJECT.clips);
  const host: ExportHost = { ...TOOLS_PROJECT, clips };
  const exports = useExports(host);
  const target = clips[1];
  const erase = useErase(target.id);
  const beat = useBeatGrid(8);
  const beatTrack = TOOLS_PROJECT.audios[0].path;
  const { analyze } = beat;
  useEffect(() => void analyze(beatTrack), [analyze, beatTrack]);
  return (
    <div className="flex h-full flex-col gap-4 bg-bg p-4 text-text">
      <ExportTopButtons exports={exports} />
      <ExportProgressLine exports={exports} />
      <div style={{ width: 640, height: 360 }} className="bg-black">
        {erase.mode && <EraseOverlay erase={erase} thumb={String(target.thumb)} />}
      </div>
      <div className="w-72">
        <EraseSection erase={erase} clip={target} onEnter={() => {}} onReplaced={(c) => setClips((cs) => cs.map((x) => (x.id === c.id ? c : x)))} />
      </div>
      <div className="w-72">
        <ExportFilmSection exports={exports} duration="0:05" />
      </div>
      <div className="w-72">
        <BeatSyncPanel beat={beat} path={beatTrack} clips={clips} onMatch={setClips} />
      </div>
      <pre data-testid="clips">{JSON.stringify(clips)}</pre>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <StoreProvider>
    <ToolsFixture />
  </StoreProvider>,
);
