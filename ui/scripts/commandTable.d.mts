export declare const UI_ROOT: string;
export declare const SNAPSHOT: string;
export declare function parseCommandTable(json: unknown): Map<string, Set<string>>;
export declare function loadCommandTable(): { table: Map<string, Set<string>>; from: string } | { missing: string };
export declare function snapshotText(table: Map<string, Set<string>>): string;
export declare function readSnapshot(): Map<string, Set<string>>;
