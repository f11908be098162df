// Where a session's paths lead. A session names its audio by absolute paths, by paths relative
// to its own folder and by "file://" URLs (decoded when the session is read), and any of them
// may lead out of that folder: "/home/u/…", "../…", "file://%2e%2e/…". Files outside it are
// imported only when the user agreed, so the session's report and the loader decide by this one
// rule, on the path exactly as the loader hands it to the core. The text alone cannot tell where
// a path really leads ("media/x.wav" is elsewhere when "media" is a link to another folder), so
// the core has the last word: it follows every link and says which paths lie inside.

import type { Invoke } from "../platform/invokeType";
import { dirName, isAbsolutePath, joinPath } from "./paths";

export interface SessionPlace {
  /** The path as the loader hands it to the core: absolute, "." and ".." resolved. */
  path: string;
  /** True when the path lies in the session's folder or below it. */
  inside: boolean;
}

/**
 * Where one of a clip's paths leads from the session at `sessionPath`; nothing for a path the
 * loader never tries: a Windows path (a drive letter or backslashes, which name nothing here),
 * a path with a NUL character, or a relative path of a session whose folder is unknown.
 */
export function sessionPlace(candidate: string, sessionPath: string): SessionPlace | null {
  if (candidate === "" || candidate.includes("\0")) return null;
  if (!isAbsolutePath(candidate) && /^[A-Za-z]:|\\/.test(candidate)) return null;
  if (!isAbsolutePath(sessionPath)) {
    return isAbsolutePath(candidate) ? { path: joinPath("/", candidate), inside: false } : null;
  }
  const dir = joinPath("/", dirName(sessionPath));
  const path = joinPath(dir, candidate);
  const inside = dir === "/" || path === dir || path.startsWith(`${dir}/`);
  return { path, inside };
}

/** The distinct files outside the session's folder among the paths, in their order. */
export function outsidePaths(candidates: Iterable<string>, sessionPath: string): string[] {
  const out = new Set<string>();
  for (const c of candidates) {
    const place = sessionPlace(c, sessionPath);
    if (place && !place.inside) out.add(place.path);
  }
  return [...out];
}

/** Every distinct path the candidates lead to, inside the folder or not, in their order. */
export function sessionPaths(candidates: Iterable<string>, sessionPath: string): string[] {
  const out = new Set<string>();
  for (const c of candidates) {
    const place = sessionPlace(c, sessionPath);
    if (place) out.add(place.path);
  }
  return [...out];
}

/**
 * The paths that lie in the session's folder once the core has followed every link on the way
 * to them and to the folder. Without an answer none does, so nothing outside slips in unasked.
 */
export async function pathsReallyInside(
  invoke: Invoke,
  sessionPath: string,
  paths: readonly string[],
): Promise<Set<string>> {
  const inside = new Set<string>();
  if (paths.length === 0 || !isAbsolutePath(sessionPath)) return inside;
  let answer: unknown;
  try {
    answer = await invoke("session_paths_inside", { sessionPath, paths });
  } catch {
    return inside;
  }
  if (!Array.isArray(answer) || answer.length !== paths.length) return inside;
  paths.forEach((p, i) => {
    if (answer[i] === true) inside.add(p);
  });
  return inside;
}
