// XML text to nested maps, as the session importer reads it. The web view's own parser checks
// well-formedness and decodes the five standard entities. Sessions never need a document type or
// an entity of their own, and the web view's parser expands declared entities without a limit, so
// any declaration markup ("<!DOCTYPE", "<!ENTITY", ...) is refused before the parser sees the
// text; a document type found after parsing is refused again.
//
// Shape: an element becomes a map of its attributes and child elements under their plain names
// (a repeated child becomes a list, in document order); an element with nothing but text becomes
// that text; text beside attributes or children sits under "#text". Texts are trimmed. Values
// stay text here: the readers turn them into numbers and flags where a number or a flag is
// wanted, so a name or an id keeps exactly what the file wrote ("007" stays "007").

export type XmlValue = string | XmlMap | XmlValue[];
export interface XmlMap {
  [name: string]: XmlValue;
}

export interface XmlDocument {
  /** Plain name of the root element. */
  name: string;
  root: XmlValue;
}

const ELEMENT_NODE = 1;
const TEXT_NODE = 3;
const CDATA_SECTION_NODE = 4;

/** Parses the text, or answers undefined when it is not well-formed or holds declarations. */
export function parseXml(text: string): XmlDocument | undefined {
  if (typeof DOMParser === "undefined" || holdsDeclarations(text)) return undefined;
  let doc: Document;
  try {
    doc = new DOMParser().parseFromString(text, "application/xml");
  } catch {
    return undefined;
  }
  const root = doc.documentElement;
  if (!root || doc.getElementsByTagName("parsererror").length > 0) return undefined;
  if (doc.doctype) return undefined;
  try {
    return { name: root.localName, root: elementValue(root) };
  } catch {
    // Nesting deeper than the script's stack is not a session either.
    return undefined;
  }
}

/**
 * True when the text holds declaration markup ("<!" other than a comment or a CDATA section)
 * anywhere, or markup left open at its end. Comments, processing instructions, CDATA sections
 * and quoted attribute values are skipped whole, so "<!DOCTYPE" written inside them counts for
 * nothing and a ">" inside quotes ends nothing.
 */
export function holdsDeclarations(text: string): boolean {
  let i = 0;
  for (;;) {
    const lt = text.indexOf("<", i);
    if (lt < 0) return false;
    let end: number;
    if (text.startsWith("<!--", lt)) end = after(text, "-->", lt + 4);
    else if (text.startsWith("<![CDATA[", lt)) end = after(text, "]]>", lt + 9);
    else if (text.startsWith("<!", lt)) return true;
    else if (text.startsWith("<?", lt)) end = after(text, "?>", lt + 2);
    else end = tagEnd(text, lt + 1);
    if (end < 0) return true;
    i = end;
  }
}

// The index just past `close` from `from` on, or -1.
function after(text: string, close: string, from: number): number {
  const at = text.indexOf(close, from);
  return at < 0 ? -1 : at + close.length;
}

// The index just past a tag's ">", quoted attribute values skipped whole; -1 when it never ends.
function tagEnd(text: string, from: number): number {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === ">") return i + 1;
    if (c === '"' || c === "'") {
      const close = text.indexOf(c, i + 1);
      if (close < 0) return -1;
      i = close;
    }
  }
  return -1;
}

function elementValue(el: Element): XmlValue {
  // A null prototype keeps names such as "__proto__" or "constructor" plain members.
  let map: XmlMap | null = null;
  // Names and values straight from the element: the attribute nodes are never made.
  if (el.hasAttributes()) {
    for (const qualified of el.getAttributeNames()) {
      const colon = qualified.indexOf(":");
      if (qualified === "xmlns" || (colon > 0 && qualified.slice(0, colon) === "xmlns")) continue;
      const plain = colon < 0 ? qualified : qualified.slice(colon + 1);
      map ??= Object.create(null) as XmlMap;
      add(map, plain, el.getAttribute(qualified)!.trim());
    }
  }
  let text = "";
  for (let n = el.firstChild; n !== null; n = n.nextSibling) {
    const type = n.nodeType;
    if (type === ELEMENT_NODE) {
      map ??= Object.create(null) as XmlMap;
      add(map, (n as Element).localName, elementValue(n as Element));
    } else if (type === TEXT_NODE || type === CDATA_SECTION_NODE) {
      text += (n as CharacterData).data;
    }
  }
  text = text.trim();
  if (map === null) return text;
  if (text !== "") add(map, "#text", text);
  return map;
}

// Lists only ever come from repeated children, so a list already there is the earlier siblings.
function add(map: XmlMap, name: string, value: XmlValue): void {
  const had = map[name];
  if (had === undefined) map[name] = value;
  else if (Array.isArray(had)) had.push(value);
  else map[name] = [had, value];
}
