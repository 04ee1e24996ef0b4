import { fileName, separatorOf, isUnder } from './format';

export interface FolderNode {
  name: string;
  path: string;
  count: number;
  children: Map<string, FolderNode>;
}

/** The folder tree of one source folder, counting the items at or below each node. */
export function buildFolderTree(root: string, paths: string[]): FolderNode {
  const sep = separatorOf(root);
  const tree: FolderNode = { name: fileName(root) || root, path: root, count: 0, children: new Map() };
  for (const path of paths) {
    if (!isUnder(path, root)) continue;
    tree.count += 1;
    const below = path.slice(root.length).split(/[\\/]/).filter((p) => p !== '');
    below.pop(); // the file itself
    let node = tree;
    for (const part of below) {
      let child = node.children.get(part);
      if (!child) {
        child = { name: part, path: node.path + sep + part, count: 0, children: new Map() };
        node.children.set(part, child);
      }
      child.count += 1;
      node = child;
    }
  }
  return tree;
}

/** A node's children sorted by name in the locale's order. */
export function sortedChildren(node: FolderNode, locale?: string): FolderNode[] {
  return [...node.children.values()].sort((a, b) => a.name.localeCompare(b.name, locale));
}
