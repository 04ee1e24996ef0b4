import type { Card } from '../../../lib/cards';
import { assetUrl } from '../../../lib/bridge';
import { cn } from '../../../lib/cn';
import { Placeholder } from '../../Placeholder';

export function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="border-t border-hairline px-4 py-3">
      <div className="mb-2 text-[10.5px] font-semibold uppercase tracking-wider text-faint">{title}</div>
      {children}
    </div>
  );
}
export function Grey({ w }: { w: string }) {
  return <div className="mb-1.5 h-3 animate-pulse rounded bg-panel-2" style={{ width: w }} />;
}
export function Thumb({ card, className }: { card: Card; className?: string }) {
  return card.thumb ? (
    <img src={assetUrl(card.thumb)} alt="" className={cn('object-cover', className)} draggable={false} />
  ) : (
    <Placeholder seed={String(card.item?.seed ?? card.id)} kind={card.kind} className={className} />
  );
}
