// XML text to nested maps, as the session importer reads it. The web view's own parser checks
// well-formedness and decodes the five standard entities. Sessions written by other programs
// begin with a bare document type ("<!DOCTYPE sesx>"), but never need an entity of their own, and
// the web view's parser expands declared entities without a limit: so before the parser sees the
// text, one bare document type in the prolog is let through and any other declaration markup
// ("<!DOCTYPE" with an id or a subset, "<!ENTITY", a second document type, ...) is refused; a
// document type found after parsing with a public id, a system id or a subset is refused again.
// The web view's parser and attribute lookups take time growing with the square of an element's
// attribute count, so an element with more attributes than any session writes is refused too.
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

/** More attributes on one element than any session writes (they write a few dozen at most). */
export const MAX_ATTRIBUTES = 512;

const ELEMENT_NODE = 1;
const TEXT_NODE = 3;
const CDATA_SECTION_NODE = 4;

/** Parses the text, or answers undefined when it is not well-formed or is refused. */
export function parseXml(withMark: string): XmlDocument | undefined {
  // A file's byte order mark reaches the page as a character, which the parser would take for
  // text before the prolog.
  const text = withMark.startsWith("\uFEFF") ? withMark.slice(1) : withMark;
  if (typeof DOMParser === "undefined" || refusedBeforeParsing(text)) return undefined;
  let doc: Document;
  try {
    doc = new DOMParser().parseFromString(text, "application/xml");
  } catch {
    return undefined;
  }
  const root = doc.documentElement;
  if (!root || doc.getElementsByTagName("parsererror").length > 0) return undefined;
  if (doc.doctype && !bareDoctype(doc.doctype)) return undefined;
  try {
    return { name: root.localName, root: elementValue(root) };
  } catch {
    // Nesting deeper than the script's stack is not a session either.
    return undefined;
  }
}

function bareDoctype(dt: DocumentType): boolean {
  // The DOM has no internal subset on every engine; where it has one it must be empty.
  const subset = (dt as DocumentType & { internalSubset?: string | null }).internalSubset;
  return (
    dt.publicId === "" && dt.systemId === "" && (subset === undefined || subset === null || subset === "")
  );
}

// "<!DOCTYPE", white space, a name, optional white space and ">": nothing else.
const BARE_DOCTYPE = /<!DOCTYPE[ \t\r\n]+[A-Za-z_:][\w.:-]*[ \t\r\n]*>/y;

/**
 * True when the text must not reach the XML parser: declaration markup ("<!" other than a
 * comment or a CDATA section) anywhere except one bare document type before the first element,
 * markup left open at its end, or an element with more than MAX_ATTRIBUTES attributes. Comments,
 * processing instructions, CDATA sections and quoted attribute values are skipped whole, so
 * "<!DOCTYPE" written inside them counts for nothing and a ">" inside quotes ends nothing.
 */
export function refusedBeforeParsing(text: string): boolean {
  let i = 0;
  let inProlog = true;
  for (;;) {
    const lt = text.indexOf("<", i);
    if (lt < 0) return false;
    let end: number;
    if (text.startsWith("<!--", lt)) end = after(text, "-->", lt + 4);
    else if (text.startsWith("<![CDATA[", lt)) end = after(text, "]]>", lt + 9);
    else if (text.startsWith("<!", lt)) {
      if (!inProlog) return true;
      BARE_DOCTYPE.lastIndex = lt;
      if (!BARE_DOCTYPE.test(text)) return true;
      end = BARE_DOCTYPE.lastIndex;
      // Only one: a second document type is refused like any other declaration.
      inProlog = false;
    } else if (text.startsWith("<?", lt)) end = after(text, "?>", lt + 2);
    else {
      inProlog = false;
      end = tagEnd(text, lt + 1);
    }
    if (end < 0) return true;
    i = end;
  }
}

// The index just past `close` from `from` on, or -1.
function after(text: string, close: string, from: number): number {
  const at = text.indexOf(close, from);
  return at < 0 ? -1 : at + close.length;
}

/**
 * The index just past a tag's ">", quoted attribute values skipped whole; -1 when it never ends
 * or holds more than MAX_ATTRIBUTES values (each attribute has exactly one quoted value).
 */
function tagEnd(text: string, from: number): number {
  let values = 0;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === ">") return i + 1;
    if (c === '"' || c === "'") {
      if (++values > MAX_ATTRIBUTES) return -1;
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
  // One pass in order: looking each name up again would take time growing with the square of
  // the count.
  const attrs = el.attributes;
  for (let i = 0, n = attrs.length; i < n; i++) {
    const a = attrs[i]!;
    const qualified = a.name;
    const colon = qualified.indexOf(":");
    if (qualified === "xmlns" || (colon > 0 && qualified.slice(0, colon) === "xmlns")) continue;
    const plain = colon < 0 ? qualified : qualified.slice(colon + 1);
    map ??= Object.create(null) as XmlMap;
    add(map, plain, a.value.trim());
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
