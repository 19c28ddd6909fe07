#include "deskhand/platform/x11/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace deskhand::x11 {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The program of an Exec line: its first word, unquoted, without directory, past "env" and
// its assignments.
std::string programOf(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      word.push_back(exec[++i]);
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
    }
  }
  if (any || !word.empty()) words.push_back(word);
  size_t i = 0;
  if (i < words.size() && fs::path(words[i]).filename() == "env") {
    ++i;
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with("-"))) ++i;
  }
  if (i >= words.size()) return "";
  return fs::path(words[i]).filename().string();
}

std::string unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      // Only \s \n \t \r and \\ are escapes of a value; any other backslash stays, for the
      // quoting rules of Exec that apply after these.
      if (n == 's') out.push_back(' ');
      else if (n == 'n') out.push_back('\n');
      else if (n == 't') out.push_back('\t');
      else if (n == 'r') out.push_back('\r');
      else if (n == '\\') out.push_back('\\');
      else {
        out.push_back('\\');
        out.push_back(n);
      }
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> execArguments(const std::string& exec, const std::string& name,
                                                      const std::string& path) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // A field code at i (the percent sign); returns the index of its last character.
  auto fieldCode = [&](size_t i) {
    if (i + 1 >= exec.size()) {
      word.push_back('%');
      return i;
    }
    const char code = exec[i + 1];
    if (code == '%') word.push_back('%');
    else if (code == 'c') word += name;
    else if (code == 'k') word += path;
    // %f %F %u %U (no files), %i (no icon), %d %D %n %N %v %m (deprecated): nothing.
    return i + 1;
  };
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') {  // a quoted argument: backslash escapes ", `, $ and itself
      inWord = true;
      for (++i;; ++i) {
        if (i >= exec.size()) return std::nullopt;  // unterminated
        if (exec[i] == '"') break;
        if (exec[i] == '%') {
          i = fieldCode(i);
          continue;
        }
        if (exec[i] == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string::npos) ++i;
        word.push_back(exec[i]);
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '%') {
      inWord = true;
      i = fieldCode(i);
    } else {
      inWord = true;
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  // A field code that stood alone leaves an empty word: it is no argument.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  if (words.empty()) return std::nullopt;
  return words;
}

std::vector<std::string> DesktopEntries::localeKeys() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::vector<std::string> keys;
  if (!value) return keys;
  std::string locale = value;
  locale = locale.substr(0, locale.find('.'));  // encoding
  std::string modifier;
  if (size_t at = locale.find('@'); at != std::string::npos) {
    modifier = locale.substr(at);
    locale = locale.substr(0, at);
  }
  if (locale == "C" || locale == "POSIX" || locale.empty()) return keys;
  std::string lang = locale.substr(0, locale.find('_'));
  if (!modifier.empty()) keys.push_back(locale + modifier);
  keys.push_back(locale);
  if (!modifier.empty()) keys.push_back(lang + modifier);
  if (lang != locale) keys.push_back(lang);
  return keys;
}

std::optional<DesktopEntry> parseDesktopEntry(const std::string& text, const std::vector<std::string>& localeKeys) {
  std::istringstream in(text);
  std::string line;
  bool inMain = false;
  std::string type, name, exec, wmClass, hidden;
  std::vector<std::string> localized(localeKeys.size());
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = unescape(trim(line.substr(eq + 1)));
    if (key == "Type") type = value;
    else if (key == "Name") name = value;
    else if (key == "Exec") exec = value;
    else if (key == "StartupWMClass") wmClass = value;
    else if (key == "Hidden") hidden = value;
    else if (key.starts_with("Name[") && key.back() == ']') {
      std::string k = key.substr(5, key.size() - 6);
      for (size_t i = 0; i < localeKeys.size(); ++i) {
        if (localeKeys[i] == k) localized[i] = value;
      }
    }
  }
  if (type != "Application" || hidden == "true" || name.empty()) return std::nullopt;
  DesktopEntry e;
  e.name = name;
  for (const std::string& l : localized) {
    if (!l.empty()) {
      e.name = l;
      break;
    }
  }
  e.startupWmClass = wmClass;
  e.executable = programOf(exec);
  e.exec = exec;
  e.unlocalizedName = name;
  return e;
}

DesktopEntries::DesktopEntries(std::vector<std::string> dataDirs) : dataDirs_(std::move(dataDirs)) {
  if (!dataDirs_.empty()) return;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome && *dataHome) {
    dataDirs_.push_back(dataHome);
  } else if (home && *home) {
    dataDirs_.push_back(std::string(home) + "/.local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::istringstream in(list);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty()) dataDirs_.push_back(dir);
  }
}

void DesktopEntries::scanLocked() {
  entries_.clear();
  std::set<std::string> seen;
  const auto keys = localeKeys();
  for (const std::string& dir : dataDirs_) {
    fs::path apps = fs::path(dir) / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(apps, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::string id = fs::relative(file, apps, ec).string();
      if (ec) continue;
      std::replace(id.begin(), id.end(), '/', '-');
      id.resize(id.size() - 8);  // ".desktop"
      if (!seen.insert(id).second) continue;  // an earlier directory has it
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      auto entry = parseDesktopEntry(text.str(), keys);
      if (!entry) continue;
      entry->id = id;
      entry->path = file.string();
      entries_.push_back(std::move(*entry));
    }
  }
  scanned_ = true;
  lastScan_ = std::chrono::steady_clock::now();
}

template <typename Match>
std::optional<DesktopEntry> DesktopEntries::find(Match match) {
  MutexLock lock(mutex_);
  if (!scanned_) scanLocked();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto e = match(entries_)) return e;
    if (std::chrono::steady_clock::now() - lastScan_ < std::chrono::seconds(1)) break;
    scanLocked();  // an application installed meanwhile
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntries::byId(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return find([&](const std::vector<DesktopEntry>& entries) -> std::optional<DesktopEntry> {
    for (const auto& e : entries) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  });
}

std::optional<DesktopEntry> DesktopEntries::byWmClass(const std::string& instance, const std::string& className) {
  if (instance.empty() && className.empty()) return std::nullopt;
  const std::string li = lower(instance), lc = lower(className);
  return find([&](const std::vector<DesktopEntry>& entries) -> std::optional<DesktopEntry> {
    for (const auto& e : entries) {
      if (!e.startupWmClass.empty() && (e.startupWmClass == className || e.startupWmClass == instance)) return e;
    }
    for (const auto& e : entries) {
      std::string id = lower(e.id);
      std::string last = id.substr(id.rfind('.') == std::string::npos ? 0 : id.rfind('.') + 1);
      for (const std::string& n : {li, lc}) {
        if (!n.empty() && (id == n || last == n)) return e;
      }
    }
    return std::nullopt;
  });
}

std::optional<DesktopEntry> DesktopEntries::byIdOrName(const std::string& idOrName) {
  if (idOrName.empty()) return std::nullopt;
  if (auto e = byId(idOrName)) return e;
  const std::string wanted = lower(idOrName);
  return find([&](const std::vector<DesktopEntry>& entries) -> std::optional<DesktopEntry> {
    for (const auto& e : entries) {
      if (lower(e.name) == wanted || lower(e.unlocalizedName) == wanted) return e;
    }
    return std::nullopt;
  });
}

std::optional<DesktopEntry> DesktopEntries::byExecutable(const std::string& program) {
  if (program.empty()) return std::nullopt;
  return find([&](const std::vector<DesktopEntry>& entries) -> std::optional<DesktopEntry> {
    for (const auto& e : entries) {
      if (e.executable == program) return e;
    }
    return std::nullopt;
  });
}

}  // namespace deskhand::x11
