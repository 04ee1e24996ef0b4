export type TextTable = Record<string, string>;

/** A language's texts in the parts its table is assembled from. */
export interface TextParts {
  share: TextTable;
  models?: TextTable;
  main: TextTable;
}
