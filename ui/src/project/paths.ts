// Path text helpers for the page. The page never touches the file system; these only shape the
// texts it hands to the core.

export function isAbsolutePath(p: string): boolean {
  return p.startsWith("/");
}

/** Folder part of a path, without a trailing separator ("/" for a file in the root). */
export function dirName(p: string): string {
  const i = p.lastIndexOf("/");
  if (i < 0) return "";
  if (i === 0) return "/";
  return p.slice(0, i);
}

export function baseName(p: string): string {
  const trimmed = p.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/** The last component of a project path without ".morvn" or ".morv". */
export function projectStem(p: string): string {
  return baseName(p).replace(/\.(morvn|morv)$/i, "");
}

/** Joins a relative path to a folder and resolves "." and ".." components. */
export function joinPath(dir: string, rel: string): string {
  const joined = isAbsolutePath(rel) ? rel : `${dir.replace(/\/+$/, "")}/${rel}`;
  const out: string[] = [];
  for (const part of joined.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return "/" + out.join("/");
}
