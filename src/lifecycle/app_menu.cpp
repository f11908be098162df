#include "lifecycle/app_menu.hpp"

#include <cctype>

namespace morvane::lifecycle {
namespace {

// Reads a shortcut written as the page's help writes it: modifier glyphs (⌘ Ctrl, ⇧ Shift,
// ⌥ Alt) followed by one key (a letter, a digit, "," or ⌫).
KeyCombo combo(std::string_view glyphs) {
  KeyCombo k;
  auto eat = [&](std::string_view g) {
    if (glyphs.substr(0, g.size()) != g) return false;
    glyphs.remove_prefix(g.size());
    return true;
  };
  for (;;) {
    if (eat("\u2318")) k.ctrl = true;
    else if (eat("\u21e7")) k.shift = true;
    else if (eat("\u2325")) k.alt = true;
    else break;
  }
  if (glyphs == "\u232b") k.key = "BackSpace";
  else if (glyphs == ",") k.key = "comma";
  else if (glyphs.size() == 1) k.key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(glyphs[0]))));
  return k;
}

class Builder {
 public:
  explicit Builder(bool sv) : sv_(sv) {}

  const char* tr(const char* sv, const char* en) const { return sv_ ? sv : en; }

  MenuNode command(const char* id, const char* sv, const char* en, std::string_view shortcut = {}) const {
    MenuNode n;
    n.kind = MenuNode::Kind::Command;
    n.id = id;
    n.label = tr(sv, en);
    if (!shortcut.empty()) n.shortcut = combo(shortcut);
    return n;
  }
  static MenuNode separator() { return MenuNode{}; }
  static MenuNode standard(StandardAction a, std::string label, std::string_view shortcut = {}) {
    MenuNode n;
    n.kind = MenuNode::Kind::Standard;
    n.action = a;
    n.label = std::move(label);
    if (!shortcut.empty()) n.shortcut = combo(shortcut);
    return n;
  }
  static MenuNode submenu(std::string title, std::vector<MenuNode> children) {
    MenuNode n;
    n.kind = MenuNode::Kind::Submenu;
    n.label = std::move(title);
    n.children = std::move(children);
    return n;
  }

 private:
  bool sv_;
};

MenuNode open_recent(const Builder& b, const std::vector<RecentItem>& recents) {
  std::vector<MenuNode> items;
  for (const RecentItem& r : recents) {
    MenuNode n;
    n.kind = MenuNode::Kind::Command;
    n.id = std::string(kRecentPrefix) + r.path;
    n.label = r.name;
    items.push_back(std::move(n));
  }
  if (items.empty()) {
    MenuNode none = b.command(kRecentNoneId, "Inga senaste projekt", "No recent projects");
    none.enabled = false;
    items.push_back(std::move(none));
  }
  return Builder::submenu(b.tr("\u00d6ppna senaste", "Open Recent"), std::move(items));
}

}  // namespace

MenuBar build_app_menu(std::string_view lang, const std::vector<RecentItem>& recents,
                       std::string_view product_name) {
  const bool sv = lang == "sv";
  const Builder b(sv);
  const std::string product(product_name);
  using S = StandardAction;
  MenuBar bar;
  bar.swedish = sv;

  MenuNode recent = open_recent(b, recents);

  MenuNode settings = b.command("settings", "Inst\u00e4llningar\u2026", "Settings\u2026");
  settings.accelerator = combo("\u2318,");
  settings.shortcut = settings.accelerator;
  bar.menus.push_back(Builder::submenu(
      product, {
                   Builder::standard(S::About, "About " + product),
                   Builder::separator(),
                   std::move(settings),
                   b.command("check-updates", "S\u00f6k efter uppdateringar\u2026", "Check for Updates\u2026"),
                   Builder::separator(),
                   Builder::standard(S::Hide, b.tr("G\u00f6m ", "Hide ") + product),
                   Builder::separator(),
                   b.command("quit", "Avsluta Morvane", "Quit Morvane", "\u2318Q"),
               }));

  bar.menus.push_back(Builder::submenu(
      b.tr("Arkiv", "File"),
      {
          b.command("new", "Nytt projekt", "New project", "\u2318N"),
          b.command("open", "\u00d6ppna projekt/session", "Open project/session", "\u2318O"),
          std::move(recent),
          b.command("restore-autosave", "\u00c5terst\u00e4ll autosparat", "Restore autosaved"),
          Builder::separator(),
          b.command("save", "Spara projekt", "Save project", "\u2318S"),
          b.command("save-as", "Spara projekt som\u2026", "Save project as\u2026", "\u2318\u21e7S"),
          Builder::separator(),
          b.command("import", "Importera ljud\u2026", "Import audio\u2026"),
          b.command("collect-project", "Samla projektfiler\u2026", "Collect project files\u2026"),
          Builder::separator(),
          b.command("export", "Exportera ljud\u2026", "Export audio\u2026"),
          b.command("export-selection", "Exportera markeringen \u2014 klipp/utdrag",
                    "Export the selection \u2014 clip/teaser"),
          b.command("export-stems", "Exportera separata sp\u00e5r", "Export separate tracks"),
      }));

  bar.menus.push_back(Builder::submenu(
      b.tr("Redigera", "Edit"),
      {
          b.command("undo", "\u00c5ngra", "Undo", "\u2318Z"),
          b.command("redo", "G\u00f6r om", "Redo", "\u2318\u21e7Z"),
          Builder::separator(),
          Builder::standard(S::Copy, "Copy"),
          Builder::standard(S::Cut, "Cut"),
          Builder::standard(S::Paste, "Paste"),
          Builder::separator(),
          b.command("select-all", "Markera alla klipp", "Select all clips", "\u2318A"),
          b.command("deselect", "Avmarkera allt", "Deselect all"),
          b.command("duplicate", "Duplicera klipp", "Duplicate clip", "\u2318D"),
          b.command("copy-clips", "Kopiera klipp", "Copy clips", "\u2318C"),
          b.command("cut-clips", "Klipp ut klipp", "Cut clips", "\u2318X"),
          b.command("paste-clips", "Klistra in klipp", "Paste clips", "\u2318V"),
          b.command("paste-original", "Klistra in p\u00e5 ursprungsplats", "Paste in place", "\u2318\u21e7V"),
          b.command("group", "Gruppera", "Group", "\u2318G"),
          b.command("ungroup", "Dela upp grupp", "Ungroup", "\u2318\u21e7G"),
          Builder::separator(),
          b.command("split", "Dela vid spelhuvud", "Split at playhead", "\u2318K"),
          b.command("split-all", "Dela alla sp\u00e5r vid spelhuvud", "Split all tracks at playhead",
                    "\u2318\u21e7K"),
          b.command("trim-start", "Trimma b\u00f6rjan till spelhuvud", "Trim start to playhead", "Q"),
          b.command("trim-end", "Trimma slutet till spelhuvud", "Trim end to playhead", "W"),
          b.command("trim-to-selection", "Trimma till markering", "Trim to selection"),
          b.command("delete", "Ta bort klipp", "Delete clip", "\u232b"),
          b.command("ripple-delete", "Ripple-radera (st\u00e4ng luckan)", "Ripple delete (close the gap)",
                    "\u21e7\u232b"),
          b.command("ripple-all-tracks", "Ripple-radera tidsmarkeringen ur alla sp\u00e5r",
                    "Ripple delete the time selection in all tracks"),
      }));

  bar.menus.push_back(Builder::submenu(
      b.tr("Visa", "View"),
      {
          b.command("rack", "Effekter", "Effects", "\u2318E"),
          b.command("mixer", "Mixer", "Mixer"),
          b.command("spectral", "Spektralvy", "Spectral view"),
          b.command("snap", "Sn\u00e4pp av/p\u00e5", "Toggle snap", "S"),
          b.command("volmode", "Visa klippkurvan p\u00e5 alla klipp", "Show the clip curve on every clip"),
          Builder::separator(),
          b.command("media", "Media", "Media"),
          b.command("jobs", "Jobb", "Jobs"),
          b.command("markers", "Mark\u00f6rer & kapitel", "Markers & chapters"),
          b.command("selection-view", "Markering & vy", "Selection / View"),
          b.command("history", "Historik", "History"),
          Builder::separator(),
          b.command("fit-timeline", "Visa hela tidslinjen", "Fit whole timeline", "0"),
          b.command("fit-tracks", "Anpassa alla sp\u00e5r till vyn", "Fit all tracks to view", "\u23250"),
          b.command("fit-selection", "Zooma till markering", "Zoom to selection", "\u21e7S"),
          b.command("fit-clip", "Zooma till valt klipp", "Zoom to selected clip", "\u21e7S"),
          b.command("zoom-60s", "Zooma: 1 minut i vyn", "Zoom: 1 minute in view"),
          Builder::separator(),
          b.command("loop-selection", "Loopa markering", "Loop selection"),
          b.command("skip-selection", "Hoppa \u00f6ver markering vid uppspelning", "Skip selection during playback"),
          Builder::separator(),
          b.command("tool-cursor", "Markera", "Select", "V"),
          b.command("tool-range", "Tidsmarkering", "Time selection", "T"),
          b.command("tool-blade", "Rakblad (\u21e7 delar alla sp\u00e5r)", "Razor (\u21e7 splits all tracks)", "R"),
          b.command("tool-hand", "Hand (panorera)", "Hand (pan)", "H"),
          b.command("tool-zoom", "Zoom", "Zoom", "Z"),
          Builder::separator(),
          Builder::standard(S::FullScreen, "Toggle Full Screen"),
      }));

  bar.menus.push_back(Builder::submenu(
      b.tr("Verktyg", "Tools"),
      {
          b.command("one-click-podcast", "Fixa ljudet", "Fix audio"),
          b.command("auto-master", "Auto-master vid export", "Auto-master at export"),
          b.command("strip-silence", "Ta bort tystnad", "Remove silence"),
          b.command("duck", "Ducka musik under tal", "Duck music under speech"),
          Builder::separator(),
          b.command("match-levels", "Matcha niv\u00e5er (alla sp\u00e5r)", "Match levels (all tracks)"),
          b.command("match-clip-levels", "Matcha klippens loudness mot varandra", "Match clip loudness to each other"),
          b.command("match-clip-levels-14", "Matcha mot \u221214 LUFS (streaming)", "Match to \u221214 LUFS (streaming)"),
          b.command("match-clip-levels-16", "Matcha mot \u221216 LUFS (podd, tal)",
                    "Match to \u221216 LUFS (podcast, speech)"),
          b.command("match-clip-levels-9", "Matcha mot \u22129 LUFS (fest, PA-h\u00f6gtalare)",
                    "Match to \u22129 LUFS (party, PA speakers)"),
          Builder::separator(),
          b.command("detect-bpm", "Identifiera BPM", "Detect BPM"),
          b.command("crossfade", "Crossfada markerade klipp", "Crossfade selected clips"),
          b.command("dj-fx", "DJ-\u00f6verg\u00e5ngar\u2026", "DJ transitions\u2026"),
          b.command("transition-lens", "\u00d6ppna \u00d6verg\u00e5ngslinsen", "Open Transition Lens"),
          b.command("auto-align", "Passa in automatiskt (tv\u00e5 klipp)", "Auto-align (two clips)"),
          b.command("match-stretch", "M\u00e4t tempodrift och t\u00f6j (tv\u00e5 klipp)",
                    "Measure tempo drift and stretch (two clips)"),
          Builder::separator(),
          b.command("record", "Spela in", "Record"),
          b.command("record-mode", "Inspelningsl\u00e4ge (visa R och \u25c9 p\u00e5 sp\u00e5ren)",
                    "Recording mode (show R and \u25c9 on tracks)"),
          b.command("marker", "L\u00e4gg till mark\u00f6r", "Add marker", "M"),
          b.command("transcribe", "Transkribera \u2014 s\u00f6k i talet", "Transcribe \u2014 search speech"),
          Builder::separator(),
          b.command("add-track", "L\u00e4gg till sp\u00e5r", "Add track"),
          b.command("remove-track", "Ta bort valt sp\u00e5r", "Remove selected track"),
      }));

  bar.menus.push_back(Builder::submenu(
      b.tr("F\u00f6nster", "Window"),
      {
          Builder::standard(S::Minimize, b.tr("Minimera", "Minimize")),
          Builder::standard(S::Zoom, b.tr("Zooma", "Zoom")),
          Builder::separator(),
          Builder::standard(S::BringAllToFront, b.tr("L\u00e4gg alla \u00f6verst", "Bring All to Front")),
      }));

  bar.menus.push_back(Builder::submenu(
      b.tr("Hj\u00e4lp", "Help"),
      {
          b.command("help-support", "Morvane support", "Morvane Support"),
          b.command("help-privacy", "Integritetspolicy", "Privacy Policy"),
          Builder::separator(),
          b.command("help", "Kortkommandon", "Keyboard Shortcuts"),
          Builder::separator(),
          b.command("help-email", "Mejla support", "Email Support"),
      }));
  return bar;
}

namespace {
const MenuNode* find_in(const std::vector<MenuNode>& nodes, std::string_view id) {
  for (const MenuNode& n : nodes) {
    if (n.kind == MenuNode::Kind::Command && n.id == id) return &n;
    if (n.kind == MenuNode::Kind::Submenu)
      if (const MenuNode* f = find_in(n.children, id)) return f;
  }
  return nullptr;
}
}  // namespace

const MenuNode* find_menu_item(const MenuBar& bar, std::string_view id) { return find_in(bar.menus, id); }

std::string key_combo_text(const KeyCombo& k) {
  std::string out;
  if (k.ctrl) out += "Ctrl+";
  if (k.shift) out += "Shift+";
  if (k.alt) out += "Alt+";
  if (k.key == "BackSpace") out += "Backspace";
  else if (k.key == "comma") out += ",";
  else if (k.key.size() == 1) out += static_cast<char>(std::toupper(static_cast<unsigned char>(k.key[0])));
  else out += k.key;
  return out;
}

}  // namespace morvane::lifecycle
