/*
 * Turns a JSON instruction document into a ProcessState: the source is read first, then each step
 * takes the state and returns the next one. Steps that bring in a second input, appendSegment and
 * joinSegment, read it through the same getSource as the main source, with the same boat options
 * and cache. Alongside the tables the state carries race info, polar data and a parse context, and
 * steps that restack or join tables also update the context. The pipeline can run the same steps
 * on its own tables through the function registered at the end.
 */
#include "wakelore/process/instructions.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/tableops.h"
#include "wakelore/nav/geo.h"
#include "wakelore/nav/joinsegment.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/core.h"
#include "wakelore/pipeline/jsonQuorl.h"
#include "wakelore/pipeline/prepare_hooks.h"
#include "wakelore/process/nodes.h"
#include "wakelore/process/windows.h"

namespace wakelore::process {

namespace {

// Twelve hours, left on both sides of the data when appendSegment clips the race info.
constexpr Nanos kAppendClipMargin = 12 * 3600 * kNanosPerSecond;
// Twenty minutes, passed to the join when the step gives no limitSec.
constexpr double kDefaultLimitSec = 1200;

// Steps that work on the columns of every segment, in the order they are tested.
constexpr const char* kColumnSteps[] = {"deleteColumns", "keepColumns", "calculateColumn", "addDerivedColumns",
                                        "trimSegment"};

std::string text(const Json& value) { return excerpt(dumpJson(value)); }

// ---- sources ---------------------------------------------------------------------

// The options of a source: the boat options plus its parseKwArgs, which may
// not repeat a boat option or change how a process source is segmented.
ParseOptions sourceOptions(const Json& source, const ParseOptions& boatOptions) {
  ParseOptions options = boatOptions;
  if (!source.contains("parseKwArgs") || source["parseKwArgs"].is_null()) return options;
  const Json& extra = source["parseKwArgs"];
  if (!extra.is_object()) throw WakeloreError("Source parseKwArgs must be an object: " + text(extra));
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // Only options that are really set for the boat clash: without a boatLength in boat,
    // parseKwArgs may supply one.
    if (boatOptions.has(it.key()))
      throw WakeloreError("Source parseKwArgs repeats the boat option " + it.key());
    // getStateFromHandles sets both itself, so a value given here would be overwritten silently;
    // refusing it tells the user.
    if (it.key() == "skipCalculatedMetrics" || it.key() == "forceSingleSegment")
      throw WakeloreError("Source parseKwArgs may not set " + it.key());
    options.values[it.key()] = it.value();
  }
  return options;
}

// Checks the entries once so that later code can read path as a text without testing. The result
// is a reference into source, which has to outlive it.
const Json& fileList(const Json& source) {
  const Json& files = source["files"];
  if (!files.is_array()) throw WakeloreError("Source files must be a list: " + text(files));
  for (const auto& f : files)
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string())
      throw WakeloreError("Every source file needs a path: " + text(f));
  return files;
}

// What a file read depends on: where it is and which bytes it holds, so an
// edited or replaced file is never served from the cache.
Json fileCacheKey(const Json& files, const ParseOptions& options) {
  namespace fs = std::filesystem;
  Json keyed = Json::array();
  // Each entry is copied, so the added members stay out of the instructions. Other members, such
  // as name, remain in the key and so tell entries apart.
  for (Json f : files) {
    const std::string path = f["path"].get<std::string>();
    struct stat st {};
    // getFileSource catches this and goes on without a key, so the read itself decides whether the
    // file is usable.
    if (::stat(path.c_str(), &st) != 0) throw WakeloreError("Cannot stat " + path);
    // Different spellings of one path, and symbolic links to it, lead to the same key.
    f["path"] = fs::canonical(path).string();
    f["size"] = static_cast<long long>(st.st_size);
    // Kept in nanoseconds so that two edits within one second can differ: 2 s and 5 ns become
    // 2000000005. The seconds are widened before they are multiplied.
    f["mtime"] = static_cast<long long>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
    keyed.push_back(std::move(f));
  }
  // The options belong to the key because the same bytes read with other options give another
  // state.
  return Json{{"files", std::move(keyed)}, {"parseKwArgs", options.values}};
}

ProcessState readFileSource(const Json& files, const ParseOptions& options) {
  HandleList handles;
  for (const auto& f : files) {
    std::optional<std::string> name;
    // A name that is missing or not a text is left unset and is no error.
    if (f.contains("name") && f["name"].is_string()) name = f["name"].get<std::string>();
    handles.push_back(std::make_shared<DataFileHandle>(f["path"].get<std::string>(), name));
  }
  return getStateFromHandles(handles, options);
}

ProcessState getFileSource(const Json& source, const ParseOptions& boatOptions, AbstractCacheManager* cache) {
  const Json& files = fileList(source);
  // Boat length and GPS offset are removed before both the read and the key, so the same files
  // used for two boats share one cache entry.
  const ParseOptions options = stripParseKwArgs(sourceOptions(source, boatOptions));
  if (!cache) return readFileSource(files, options);
  // Stays empty when the key cannot be built, and then nothing is stored after the read either. If
  // only the lookup fails, the key is there and storing is still tried.
  std::optional<Json> key;
  try {
    key = fileCacheKey(files, options);
    if (auto hit = cache->getObjectValue(*key)) return std::move(*hit);
  } catch (const std::exception& e) {
    // Cache trouble is only reported, since the files can still be read, but running out of memory
    // must not be mistaken for it and is passed on.
    rethrowIfOutOfMemory();
    message(std::string("Failed cache get, ignoring: ") + e.what());
  }
  // Outside the try blocks, so errors in the files themselves reach the caller and are not
  // reported as cache failures.
  ProcessState state = readFileSource(files, options);
  if (key) {
    try {
      cache->setObjectValue(*key, state);
    } catch (const std::exception& e) {
      rethrowIfOutOfMemory();
      message(std::string("Failed cache put, ignoring: ") + e.what());
    }
  }
  return state;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64; line breaks and blanks are skipped, anything else outside
// the alphabet (or misplaced padding) is refused.
std::string decodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Holds the bits not yet written out; only the lowest ones, as many as bits says, count. Older
  // bits are shifted off the top, which is well defined for an unsigned type.
  unsigned buffer = 0;
  int bits = 0, digits = 0, padding = 0;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // Padding is only counted here. A digit after it is refused further down, and the total is
    // checked at the end.
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding) throw WakeloreError("bytesBase64 is not valid base64");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++digits;
    // A byte is written as soon as 8 bits are there. For "TQ==" the digits 19 and 16 make 19 * 64
    // + 16 = 1232 in 12 bits; shifting out the 4 spare ones leaves 77, the letter M.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // One digit left over holds 6 bits and cannot make a byte. Padding may be left out, but if
  // present it must complete a group of four: "TQ" and "TQ==" pass, "TQ=" does not.
  if (digits % 4 == 1 || padding > 2 || (padding && (digits + padding) % 4 != 0))
    throw WakeloreError("bytesBase64 is not valid base64");
  return out;
}

ProcessState getBytesSource(const Json& source, const ParseOptions& boatOptions) {
  const Json& encoded = source["bytesBase64"];
  if (!encoded.is_string()) throw WakeloreError("bytesBase64 must be a text: " + text(encoded));
  std::string bytes = decodeBase64(encoded.get_ref<const std::string&>());
  HandleList handles{std::make_shared<BytesFileHandle>(std::move(bytes))};
  // The boat options stay in here, unlike for files, because this source is not cached.
  return getStateFromHandles(handles, sourceOptions(source, boatOptions));
}

ProcessState getTimeseriesSource(const Json& source) {
  jsonQuorl::LoadedSegment loaded = jsonQuorl::loadDf(source["timeseries"]);
  // Steps rely on unique, ascending stamps, which a hand-written document need not have.
  geo::sanitizeDf(loaded.table);
  ProcessState state;
  // A document without rows adds no segment, so later steps see no input, but its race info is
  // still kept.
  if (!loaded.table.empty()) state.dfs.push_back(std::move(loaded.table));
  state.parsedRaceInfo = loaded.raceInfo;
  return state;
}

// ---- steps -----------------------------------------------------------------------

// All segments' rows in one sanitised table; the context (when any) records it.
LogTable stackSegments(const std::vector<LogTable>& segments, const ParseContextPtr& context) {
  // Pointers avoid copying the tables before they are stacked; segments outlives them.
  std::vector<const LogTable*> parts;
  for (const auto& t : segments) parts.push_back(&t);
  LogTable one = stackRows(parts);
  geo::sanitizeDf(one);
  if (context) replaceSegments(*context, {one});
  return one;
}

ProcessState appendSegment(ProcessState state, const Json& step, const ParseOptions& boatOptions,
                           AbstractCacheManager* cache) {
  if (!step.is_object()) throw WakeloreError("appendSegment needs an object: " + text(step));
  ProcessState second;
  // A missing or null source leaves the second state empty, so the step can also be used just to
  // concatenate what is there.
  if (step.contains("source") && !step["source"].is_null()) second = getSource(step["source"], boatOptions, cache);
  // Must be read before the next statement moves the tables out of second.
  const bool secondEmpty = second.dfs.empty();
  // state is not given away here, because its context and its tables are read again below.
  ProcessState out = state.unite(std::move(second.dfs), second.polarData, second.parsedRaceInfo);
  out.parseContext = mergeContexts(state.parseContext, second.parseContext);
  if (step.value("concat", false) && !out.dfs.empty())
    out.dfs = {stackSegments(out.dfs, out.parseContext)};
  bool rows = std::any_of(state.dfs.begin(), state.dfs.end(), [](const LogTable& t) { return !t.empty(); });
  // When the source brought no segments, race info is limited to the time around the rows already
  // present. The check for rows ensures that first and last are set before the margin is applied.
  if (secondEmpty && rows && out.parsedRaceInfo) {
    Nanos first = kNaT, last = kNaT;
    for (const auto& t : out.dfs) {
      if (t.empty()) continue;
      // Uses the start of the first table with rows and the end of the last one, which relies on
      // the segments being in time order. Rows from 10:00 to 14:00 keep race info from 22:00 the
      // evening before to 02:00 the next day.
      if (first == kNaT) first = t.index.front();
      last = t.index.back();
    }
    out.parsedRaceInfo = clipRaceInfo(*out.parsedRaceInfo, first - kAppendClipMargin, last + kAppendClipMargin);
  }
  return out;
}

ProcessState joinSegmentStep(ProcessState state, const Json& step, const ParseOptions& boatOptions,
                             AbstractCacheManager* cache) {
  // The join works on state.df(), a single table, so several segments have to be concatenated
  // beforehand.
  if (state.dfs.size() != 1) throw WakeloreError("joinSegment must be run on exactly one segment");
  if (!step.is_object() || !step.contains("source")) throw WakeloreError("joinSegment needs a source");
  ProcessState second = getSource(step["source"], boatOptions, cache);
  // The join takes one table, so several segments of the second source are stacked, and its
  // context is updated to match.
  if (second.dfs.size() > 1) second.dfs = {stackSegments(second.dfs, second.parseContext)};
  LogTable other = std::move(second.df());
  const double rollingMeanSec = numberMember(step, "rollingMeanSec", 0).value();
  if (!std::isfinite(rollingMeanSec))
    throw WakeloreError("joinSegment rollingMeanSec must be finite: " + text(step["rollingMeanSec"]));
  // Zero, the default, and negative values mean no smoothing. The mean is taken over the second
  // source's own rows, before they are matched to the segment.
  if (rollingMeanSec > 0) applyMovingWindow(other, windowNanos(rollingMeanSec, "joinSegment rollingMeanSec"));
  const double limitSec = numberMember(step, "limitSec", kDefaultLimitSec).value();
  // The columns the segment had by itself; out already includes the joined ones, so the names
  // cannot be taken from there for the merge.
  const std::vector<std::string> before = state.df().columnNames();
  LogTable joined = joinSegment(state.df(), std::move(other), limitSec);
  ProcessState out = state.update(std::vector<LogTable>{std::move(joined)});
  out.parseContext = mergeContexts(state.parseContext, second.parseContext, before);
  // The merged context must describe the joined table and not the two inputs.
  if (out.parseContext) replaceSegments(*out.parseContext, out.dfs);
  return out;
}

bool isColumnStep(const std::string& name) {
  return std::any_of(std::begin(kColumnSteps), std::end(kColumnSteps), [&](const char* s) { return name == s; });
}

// The member that decides a step, in the order they are tested.
std::string stepKind(const Json& step) {
  // Returns an empty text for unknown steps and for values that are no objects. It does not throw
  // on them, because applyProcessSteps also calls it while building an error message.
  if (!step.is_object()) return "";
  // Column steps win over the rest: a step with both deleteColumns and source is a deleteColumns
  // step, and its source is ignored.
  for (const char* s : kColumnSteps)
    if (step.contains(s)) return s;
  for (const char* s : {"source", "appendSegment", "joinSegment"})
    if (step.contains(s)) return s;
  return "";
}

// Unlike in sourceOptions, these may replace boat options: a boatLength of 10 for the boat and 12
// in parseKwArgs gives 12.
ParseOptions derivedColumnsOptions(const Json& step, const ParseOptions& boatOptions) {
  ParseOptions options = boatOptions;
  if (!step.is_object() || !step.contains("parseKwArgs") || step["parseKwArgs"].is_null()) return options;
  const Json& extra = step["parseKwArgs"];
  if (!extra.is_object()) throw WakeloreError("addDerivedColumns parseKwArgs must be an object: " + text(extra));
  for (auto it = extra.begin(); it != extra.end(); ++it) options.values[it.key()] = it.value();
  return options;
}

ProcessState applyColumnStep(ProcessState state, const std::string& kind, const Json& step,
                             const ParseOptions& boatOptions) {
  // This kind and trimSegment are handled before the test for input, so a state without segments
  // is passed on to them; the other column steps refuse it.
  if (kind == "addDerivedColumns")
    return addDerivedColumnsStep(std::move(state), derivedColumnsOptions(step, boatOptions));
  if (kind == "trimSegment") return applyTrimSegmentState(std::move(state), step);
  if (state.dfs.empty()) throw WakeloreError("Input data required");
  if (kind == "deleteColumns") return applyDeleteColumnStep(std::move(state), step);
  if (kind == "keepColumns") return applyKeepColumnStep(std::move(state), step);
  // What is left is calculateColumn. A new name in kColumnSteps needs its own branch above, or it
  // would end up here.
  return applyCalculatedMetricState(std::move(state), step);
}

}  // namespace

// Takes over just the two members listed below and ignores the others. Missing and null both leave
// an option unset, which lets a source supply it.
ParseOptions getBoatKwArgs(const Json& boat) {
  ParseOptions options;
  if (boat.is_null()) return options;
  if (!boat.is_object()) throw WakeloreError("boat must be an object: " + text(boat));
  for (const char* key : {"boatLength", "gpsOffset"}) {
    if (!boat.contains(key) || boat[key].is_null()) continue;
    if (!boat[key].is_number()) throw WakeloreError(std::string("boat ") + key + " must be a number: " + text(boat[key]));
    options.set(key, boat[key].get<double>());
  }
  return options;
}

// Works on a copy, so the caller keeps the boat values for later steps.
ParseOptions stripParseKwArgs(const ParseOptions& options) {
  ParseOptions out = options;
  out.erase("boatLength");
  out.erase("gpsOffset");
  return out;
}

ProcessState getStateFromHandles(const HandleList& handles, const ParseOptions& options) {
  ParseOptions read = options;
  // Set after copying, so these two win over whatever the caller's options say.
  read.set("skipCalculatedMetrics", true);
  read.set("forceSingleSegment", false);
  return ProcessState(readFileHandles(handles, read));
}

ProcessState getSource(const Json& source, const ParseOptions& boatOptions, AbstractCacheManager* cache) {
  ProcessState state;
  // The first matching member decides: files wins over bytesBase64, and that over timeseries.
  if (source.is_object() && source.contains("files"))
    state = getFileSource(source, boatOptions, cache);
  else if (source.is_object() && source.contains("bytesBase64"))
    state = getBytesSource(source, boatOptions);
  else if (source.is_object() && source.contains("timeseries"))
    state = getTimeseriesSource(source);
  else
    throw WakeloreError("Unsupported process step source: " + text(source));
  // Applied after the cache, whose key does not include the filter, so one stored read serves
  // sources with different filters.
  if (source.contains("filter") && !source["filter"].is_null()) state = applySourceFilter(std::move(state), source["filter"]);
  return state;
}

ProcessState applySourceFilter(ProcessState state, const Json& filter) {
  if (!filter.is_object()) throw WakeloreError("Source filter must be an object: " + text(filter));
  if (filter.contains("metrics") && !filter["metrics"].is_null()) {
    const Json& metrics = filter["metrics"];
    if (!metrics.is_array()) throw WakeloreError("Filter metrics must be a list: " + text(metrics));
    for (auto& t : state.dfs) {
      std::vector<Column> kept;
      // The kept columns follow the order of the list, not that of the table. Names the table
      // lacks and entries that are no texts are skipped.
      for (const auto& m : metrics) {
        if (!m.is_string()) continue;
        int pos = t.find(m.get_ref<const std::string&>());
        if (pos >= 0) kept.push_back(t.columns[static_cast<std::size_t>(pos)]);
      }
      t.columns = std::move(kept);
    }
    // Tables left without columns are dropped, so an empty metrics list removes every segment.
    std::erase_if(state.dfs, [](const LogTable& t) { return t.cols() == 0; });
  }
  // Either bound may be left out, which keeps that side open. Only tables are cut; the race info
  // stays as it was.
  std::optional<Nanos> from, to;
  if (filter.contains("startTime") && !filter["startTime"].is_null()) from = raceInfoTime(filter["startTime"]);
  if (filter.contains("endTime") && !filter["endTime"].is_null()) to = raceInfoTime(filter["endTime"]);
  if (from || to) {
    for (auto& t : state.dfs) t = sliceTime(t, from, to);
    std::erase_if(state.dfs, [](const LogTable& t) { return t.empty(); });
  }
  return state;
}

ProcessState applyProcessStep(ProcessState state, const Json& step, const ParseOptions& boatOptions,
                              AbstractCacheManager* cache) {
  const std::string kind = stepKind(step);
  if (kind.empty()) throw WakeloreError("Unsupported process step: " + text(step));
  if (isColumnStep(kind)) return applyColumnStep(std::move(state), kind, step[kind], boatOptions);
  // A source step starts afresh: the state built so far is discarded, not merged.
  if (kind == "source") return getSource(step["source"], boatOptions, cache);
  if (kind == "appendSegment") return appendSegment(std::move(state), step["appendSegment"], boatOptions, cache);
  return joinSegmentStep(std::move(state), step["joinSegment"], boatOptions, cache);
}

ProcessState applyProcessSteps(ProcessState state, const Json& steps, const ParseOptions& boatOptions,
                               AbstractCacheManager* cache) {
  // Null means no steps and returns the state as it came.
  if (steps.is_null()) return state;
  if (!steps.is_array()) throw WakeloreError("Process steps must be a list: " + text(steps));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      state = applyProcessStep(std::move(state), steps[i], boatOptions, cache);
    } catch (const WakeloreError& e) {
      // Counts from 1 for the reader, as in "Step 2 (joinSegment): ...". Errors of other types
      // pass through without this prefix.
      std::string where = "Step " + std::to_string(i + 1);
      std::string kind = stepKind(steps[i]);
      if (!kind.empty()) where += " (" + kind + ")";
      throw WakeloreError(where + ": " + e.what());
    }
  }
  return state;
}

LogTable joinSegment(const LogTable& segment, LogTable second, std::optional<double> limitSec) {
  return geo::joinSegment(segment, std::move(second), limitSec);
}

ProcessState stateFromProcessInstructions(const Json& instructions, AbstractCacheManager* cache) {
  if (!instructions.is_object()) throw WakeloreError("Process instructions must be a JSON object");
  const ParseOptions boatOptions = getBoatKwArgs(instructions.value("boat", Json()));
  const bool hasSource = instructions.contains("source") && !instructions["source"].is_null();
  const bool hasSteps = instructions.contains("steps") && !instructions["steps"].is_null();
  // Steps without a source are allowed and begin with an empty state, so the first one usually has
  // to bring in data.
  if (!hasSource && !hasSteps) throw WakeloreError("Need source or steps");
  ProcessState state;
  if (hasSource) {
    try {
      state = getSource(instructions["source"], boatOptions, cache);
    } catch (const WakeloreError& e) {
      throw WakeloreError(std::string("Source: ") + e.what());
    }
  }
  if (hasSteps) state = applyProcessSteps(std::move(state), instructions["steps"], boatOptions, cache);
  // Some sources, such as a time series, set no context. They get one here from the boat options
  // and the final segments; an existing one is left alone because the steps have kept it up to
  // date.
  if (!state.parseContext) {
    state.parseContext = std::make_shared<ParseContext>(boatOptions);
    appendSegments(*state.parseContext, state.dfs);
  }
  return state;
}

namespace {

void runConvertSteps(std::vector<LogTable>& tables, RaceInfo& raceInfo, std::shared_ptr<PolarData>& polar,
                     const Json& steps, ParseContext& context) {
  // The pipeline keeps its own context; steps see it without owning it.
  ParseContextPtr shared(&context, [](ParseContext*) {});
  ProcessState state(std::move(tables), polar, raceInfo, shared);
  // Runs without passing boat options or a cache, unlike stateFromProcessInstructions.
  state = applyProcessSteps(std::move(state), steps);
  tables = std::move(state.dfs);
  // The caller's object must hold something valid, so a state without race info gives the
  // sanitised form of an empty one.
  raceInfo = state.parsedRaceInfo ? *state.parsedRaceInfo : sanitizeRaceInfo(Json::object());
  polar = state.polarData;
}

}  // namespace

// Gives the pipeline a pointer to runConvertSteps, so it has to be called before a conversion that
// is meant to run process steps.
void installProcessSteps() { setProcessStepsRunner(&runConvertSteps); }

}  // namespace wakelore::process
