import { useEffect, useState } from 'react';
import type { Card } from '../../../lib/cards';
import { isDesktop } from '../../../lib/bridge';
import { formatDuration } from '../../../lib/format';
import { placeText as placeNameText, type PlaceEntry } from '../../../lib/places';
import { formatRecorded, recordedDate } from '../../../lib/dates';
import { sizeText } from '../../../lib/platform';
import { useStore, useT } from '../../../store/Store';
import { Section } from './parts';
import { useItemCommands } from '../../../store/commandHooks';

export function InfoRows({ card }: { card: Card }) {
  const commands = useItemCommands();
  const store = useStore((s) => ({ lang: s.lang, places: s.places }));
  const t = useT();
  const [recorded, setRecorded] = useState<{ date: Date; camera: boolean } | null>(null);
  const path = card.path;

  useEffect(() => {
    setRecorded(null);
    if (!isDesktop || !path || card.missing || card.offline) return;
    let live = true;
    commands
      .recordedDate(path, card.kind)
      .then((a) => {
        const date = recordedDate(a);
        if (live && date) setRecorded({ date, camera: a?.source === 'camera' });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [path, card.kind, card.missing, card.offline, commands]);

  // The file's facts: a search hit shows those of its file, and its moment apart.
  const file = card.item ?? card.file;
  const hit = card.hit;
  const place = (store.places as PlaceEntry[]).find((p) => p.path === path);
  let placeText: string | null = null;
  if (place) {
    placeText = placeNameText(place.place) || `${place.lat.toFixed(4)}, ${place.lon.toFixed(4)}`;
  }
  const rows: [string, string][] = [];
  if (recorded) rows.push([t(recorded.camera ? 'files.recorded' : 'files.created'), formatRecorded(recorded.date, store.lang)]);
  rows.push([t('inspector.type'), t(card.kind === 'image' ? 'inspector.image' : 'inspector.videoClip')]);
  if (file?.w && file?.h) rows.push([t('inspector.dimensions'), `${file.w} × ${file.h}`]);
  const fileDur = hit ? file?.dur : card.dur;
  if (card.kind === 'clip' && fileDur) rows.push([t('inspector.duration'), formatDuration(fileDur)]);
  if (hit && card.kind === 'clip' && hit.end > hit.start)
    rows.push([t('inspector.moment'), `${formatDuration(hit.start)} – ${formatDuration(hit.end)}`]);
  if (file?.format) rows.push([t('inspector.format'), String(file.format)]);
  const size = sizeText(file?.size);
  if (size) rows.push([t('inspector.size'), size]);
  if (placeText) rows.push([t('places.location'), placeText]);

  return (
    <Section title={t('inspector.info')}>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-[12px]">
        {rows.map(([k, v]) => (
          <div key={k} className="contents">
            <dt className="text-faint">{k}</dt>
            <dd className="truncate text-right text-muted">{v}</dd>
          </div>
        ))}
      </dl>
    </Section>
  );
}
