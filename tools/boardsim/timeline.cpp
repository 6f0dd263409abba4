/*
 * Turns the events and accesses of one simulated life into trace JSON. onEvent makes slices of
 * steps, phases, SMIs and notify functions and passes the rest through one visitor that yields an
 * instant; onAccess draws repeated accesses as busy waits. Slices and instants go through write(),
 * which stamps them and appends them to events_, held in memory until finish() dumps them. SMIs
 * and notify functions have no end record, so smiTrack_ and notifyTrack_ remember them until a
 * later record, or finish(), closes them. Call header() before the first event, so the fixed
 * tracks get the lowest ids, and finish() last.
 */
#include "tools/boardsim/timeline.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/life/board_names.h"

namespace boardsim {

namespace {

using nlohmann::json;

// A viewer groups tracks by pid, so one shared value keeps them all under the board's process.
constexpr int kBoardPid = 1;
// SMI handlers are BoardSmm's code: its accesses after an SMI are the SMI's.
constexpr const char* kSmmModule = "BoardSmm";
// Compared with event.module: a "notify" record counts as the start of a slice only when it comes
// from this module.
constexpr const char* kDxeCore = "DXE core";

// digits is a minimum, padded with zeros: Hex(0xA, 2) gives 0x0A, Hex(0x1234, 2) still gives
// 0x1234, and 0 digits means no padding.
std::string Hex(uint64_t value, int digits) { return fmt::format("0x{:0{}X}", value, digits); }

// Bytes as a trace viewer shows them best: one readable string.
std::string Bytes(const std::vector<uint8_t>& data) {
  // The separator goes in front of every byte but the first, so {0x12, 0x0A} becomes "0x12 0x0A"
  // and no bytes give an empty text.
  std::string text;
  for (uint8_t b : data) text += (text.empty() ? "" : " ") + Hex(b, 2);
  return text;
}

}  // namespace

void TimelineReport::header(const LifeHeader& h) {
  // An "M" event is metadata: it names the process and takes no place on the time axis, hence ts
  // 0.
  events_.push_back({{"name", "process_name"},
                     {"ph", "M"},
                     {"ts", 0},
                     {"pid", kBoardPid},
                     {"tid", 0},
                     {"args", {{"name", fmt::format("{} — {}", h.board.name, h.scenario.source)}}}});
  // The fixed tracks first, so that they keep their place above the modules.
  track(kScenarioTrack);
  track(kDevicesTrack);
}

// Finds a track or creates it on first use, announcing its name and position to the viewer before
// any event is written on it. The reference returned stays valid while further tracks are added,
// because std::map does not move its elements; onEvent relies on that when it holds a track across
// calls to end().
TimelineReport::Track& TimelineReport::track(const std::string& name) {
  const auto found = tracks_.find(name);
  if (found != tracks_.end()) return found->second;
  // Tracks are never removed, so the size plus one is a fresh id: scenario gets 1, devices 2, the
  // first module 3. The same number is the sort index, which makes the display order the order of
  // first use.
  const int tid = static_cast<int>(tracks_.size()) + 1;
  events_.push_back({{"name", "thread_name"}, {"ph", "M"}, {"ts", 0}, {"pid", kBoardPid}, {"tid", tid},
                     {"args", {{"name", name.empty() ? "outside world" : name}}}});
  events_.push_back({{"name", "thread_sort_index"}, {"ph", "M"}, {"ts", 0}, {"pid", kBoardPid}, {"tid", tid},
                     {"args", {{"sort_index", tid}}}});
  return tracks_.emplace(name, Track{tid, 0.0, {}}).first->second;
}

// Stamps an event with its track's time, pid and tid and appends it. With last at 12.5 µs, an
// event at 12.0 is written at 12.5. The clamp works per track, so tracks do not hold each other
// back.
void TimelineReport::write(Track& t, json event, double ts) {
  // Events are reported in time order; the clamp only guards a viewer
  // against a record stamped a little before one already written.
  ts = std::max(ts, t.last);
  t.last = ts;
  event["ts"] = ts;
  event["pid"] = kBoardPid;
  event["tid"] = t.tid;
  events_.push_back(std::move(event));
}

// Opens a slice with a "B" event and remembers its name on the track's stack. Slices on one track
// nest, so the next end() there closes this one unless another was begun meanwhile.
void TimelineReport::begin(const std::string& name, uint64_t time, const std::string& slice, const char* category,
                           json args) {
  Track& t = track(name);
  t.open.push_back(slice);
  write(t, {{"name", slice}, {"cat", category}, {"ph", "B"}, {"args", std::move(args)}}, micros(time));
}

void TimelineReport::end(const std::string& name, uint64_t time, json args) {
  Track& t = track(name);
  // An "E" without a "B" would have nothing to close, so a track with no open slice gets no event.
  if (t.open.empty()) return;
  // The name is read from the stack here, so the pop has to come after the write.
  write(t, {{"name", t.open.back()}, {"ph", "E"}, {"args", std::move(args)}}, micros(time));
  t.open.pop_back();
}

// Scope "t" limits the mark to its own track instead of drawing it across the process or the whole
// trace.
void TimelineReport::instant(const std::string& name, uint64_t time, const std::string& slice, const char* category,
                             json args) {
  write(track(name), {{"name", slice}, {"cat", category}, {"ph", "i"}, {"s", "t"}, {"args", std::move(args)}},
        micros(time));
}

// Writes a slice whose two ends are already known as a single "X" event. It never enters the open
// stack, so no end() belongs to it.
void TimelineReport::complete(const std::string& name, uint64_t start, uint64_t stop, const std::string& slice,
                              const char* category, json args) {
  // The times are unsigned: a stop of 90 with a start of 100 would wrap round, whereas max() makes
  // the duration 0.
  const double dur = micros(std::max(start, stop) - start);
  write(track(name), {{"name", slice}, {"cat", category}, {"ph", "X"}, {"dur", dur}, {"args", std::move(args)}},
        micros(start));
}

// latest_ is where finish() ends the slices that nothing else has closed.
void TimelineReport::seen(uint64_t time) { latest_ = std::max(latest_, time); }

// Ends the SMI at the last activity of its handlers, not at the record that made us notice it was
// over. end() takes the innermost slice, so step, phase and SMI records call this before they open
// or close their own.
void TimelineReport::closeSmi() {
  if (!smiTrack_) return;
  // end() receives a reference to the string inside the optional, so the reset must wait until it
  // returns.
  end(*smiTrack_, smiEnd_);
  smiTrack_.reset();
}

void TimelineReport::closeNotify(uint64_t time) {
  if (!notifyTrack_) return;
  end(*notifyTrack_, time);
  notifyTrack_.reset();
}

void TimelineReport::onEvent(const sim::Event& event) {
  seen(event.time);
  const uint64_t t = event.time;
  const std::string& module = event.module;
  // Events of the handlers lengthen the SMI just as their accesses do in onAccess.
  if (smiTrack_ && module == kSmmModule) smiEnd_ = std::max(smiEnd_, t);

  if (const auto* e = std::get_if<sim::StepEvent>(&event.body)) {
    closeSmi();
    // A step lasts until the next one starts. Ending the old one before the new one begins makes
    // them neighbours rather than nested; the first step has no predecessor to end.
    if (stepStart_) end(kScenarioTrack, t);
    begin(kScenarioTrack, t, e->text, "step", {{"line", e->line}});
    stepStart_ = t;
    return;
  }
  if (const auto* e = std::get_if<sim::PhaseBegin>(&event.body)) {
    closeSmi();
    // PhaseEnd finds this slice again by the "phase — " at the start of its name, so the two
    // formats must stay alike.
    begin(module, t, fmt::format("{} — {}", e->phase, e->detail), "phase", {{"phase", e->phase}, {"detail", e->detail}});
    return;
  }
  if (const auto* e = std::get_if<sim::PhaseEnd>(&event.body)) {
    closeSmi();
    closeNotify(t);
    json args = {{"ticks", e->ticks}, {"port_accesses", e->portAccesses}, {"memory_accesses", e->memoryAccesses}};
    // Result and settle time appear in the args only when there is something to show.
    if (!e->result.empty()) args["result"] = e->result;
    if (e->settleTicks != 0) args["settle_ticks"] = e->settleTicks;
    // The phase ends with the module's last access; the devices settle after it.
    const uint64_t phaseEnd = t - e->settleTicks;
    // Whatever is still open inside the phase on its track ends with it.
    Track& own = track(module);
    // Unwinds the track from the innermost slice to the phase. If "B — x" is still open inside "A
    // — y" when A ends, B is ended with empty args and then A with the phase's figures. The last
    // slice left is taken as the phase whatever its name, and an empty stack writes nothing.
    while (!own.open.empty()) {
      const bool isPhase = own.open.size() == 1 || own.open.back().starts_with(e->phase + " — ");
      end(module, phaseEnd, isPhase ? args : json::object());
      if (isPhase) break;
    }
    // The settling time goes to the devices, not the module: with t = 5000 and 200 settle ticks,
    // the phase ends at 4800 and this slice covers 4800 to 5000.
    if (e->settleTicks != 0) {
      complete(kDevicesTrack, phaseEnd, t, "settle: the EC takes the last byte it was given", "settle",
               {{"ticks", e->settleTicks}});
    }
    return;
  }
  if (const auto* e = std::get_if<sim::SmiEvent>(&event.body)) {
    // A new SMI also ends the one before it, so two in a row are drawn side by side.
    closeSmi();
    begin(module, t, "SMI: " + e->source, "smi", {{"source", e->source}, {"handlers", e->handlers}});
    smiTrack_ = module;
    // Until a handler does something the SMI has no length; its end moves on from here with the
    // handlers' events and accesses.
    smiEnd_ = t;
    return;
  }
  if (const auto* e = std::get_if<sim::ServiceEvent>(&event.body)) {
    // Any service record of the core shows that the notify function before it has returned,
    // including the record that starts the next one.
    if (module == kDxeCore) closeNotify(t);
    json args = {{"detail", e->detail}, {"status", Hex(e->status, 0)}};
    if (e->service == "notify" && module == kDxeCore) {
      begin(module, t, "notify", "notify", std::move(args));
      notifyTrack_ = module;
    } else {
      instant(module, t, e->service, "service", std::move(args));
    }
    return;
  }

  // The rest are instants: what the devices recorded on the devices' track
  // (with the module that caused it), what the firmware did or concluded on
  // the module's own.
  struct Instant {
    std::string track;
    std::string name;
    const char* category;
    json args;
  };
  const std::string& devices = kDevicesTrack;
  // Maps an event to its track, name, category and args. Each event type compiles only its own if
  // constexpr branch, which is why a branch may use fields the other types lack.
  const auto describe = [&](const auto& e) -> Instant {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, sim::EcCommandEvent>) {
      json reads = json::array();
      for (const sim::EcReadView& r : e.reads) reads.push_back({{"value", Hex(r.value, 2)}, {"answered", r.answered}});
      return {devices, "EC command " + Hex(e.command, 2), "ec",
              {{"command", Hex(e.command, 2)},
               {"name", sim::DescribeEcCommand(e.command, e.data)},
               {"data", Bytes(e.data)},
               {"reads", std::move(reads)}}};
    } else if constexpr (std::is_same_v<T, sim::EcRamWriteEvent>) {
      return {devices, fmt::format("EC RAM {} written", Hex(e.address, 4)), "ec",
              {{"address", Hex(e.address, 4)}, {"before", Hex(e.before, 2)}, {"after", Hex(e.after, 2)}}};
    } else if constexpr (std::is_same_v<T, sim::CmosChangeEvent>) {
      // A write that stores the value already there is still shown, under a name that tells it
      // from a real change.
      return {devices, fmt::format("CMOS {} {}", Hex(e.index, 2), e.before == e.after ? "written, unchanged" : "changed"),
              "cmos",
              {{"index", Hex(e.index, 2)}, {"before", Hex(e.before, 2)}, {"after", Hex(e.after, 2)}}};
    } else if constexpr (std::is_same_v<T, sim::GpioSmiEvent>) {
      const char* reg = e.status ? "status" : "enable";
      return {devices, fmt::format("GPIO SMI {} written", reg), "gpio",
              {{"register", reg},
               {"address", Hex(e.address, 8)},
               {"written", Hex(e.written, 8)},
               {"before", Hex(e.before, 8)},
               {"after", Hex(e.after, 8)}}};
    } else if constexpr (std::is_same_v<T, sim::PostCodeEvent>) {
      // Two hex digits per byte of width: value 0x92 with width 2 reads "post code 0x0092".
      return {devices, "post code " + Hex(e.value, e.width * 2), "post-code",
              {{"port", Hex(e.port, 2)}, {"width", e.width}, {"value", Hex(e.value, e.width * 2)}}};
    } else if constexpr (std::is_same_v<T, sim::I2cTransferEvent>) {
      return {devices, "I2C " + Hex(e.address, 2), "i2c",
              {{"address", Hex(e.address, 2)},
               {"written", Bytes(e.written)},
               {"read", Bytes(e.read)},
               {"acknowledged", e.acknowledged},
               {"aborted", e.aborted},
               {"stopped", e.stopped},
               {"end_us", micros(e.end)}}};
    } else if constexpr (std::is_same_v<T, sim::TraceMessageEvent>) {
      const sim::DecodedTraceMessage& m = e.message;
      json args = {{"master", m.master},      {"channel", m.channel}, {"text", m.text},
                   {"payload", Bytes(m.payload)}, {"crc_checked", m.crcChecked}, {"malformed", m.malformed},
                   {"start_us", micros(m.start)}};
      if (m.malformed) args["reason"] = m.reason;
      return {devices, fmt::format("trace message, channel {}", m.channel), "trace", std::move(args)};
    } else if constexpr (std::is_same_v<T, sim::MemoryWriteEvent>) {
      return {module, "store " + Hex(e.value, e.width * 2), "memory",
              {{"address", Hex(e.address, 8)}, {"width", e.width}, {"value", Hex(e.value, e.width * 2)},
               {"smram", e.smram}}};
    } else if constexpr (std::is_same_v<T, sim::HaltEvent>) {
      return {module, "HALT " + Hex(e.code, 2), "halt", {{"code", Hex(e.code, 2)}}};
    } else if constexpr (std::is_same_v<T, sim::StrayStoresEvent>) {
      json stores = json::array();
      for (const sim::StrayStore& s : e.stores) {
        // Ports are padded to two digits and memory addresses to eight, as in "port 0x80 x3".
        stores.push_back(fmt::format("{} {} x{}", s.port ? "port" : "address", Hex(s.address, s.port ? 2 : 8), s.count));
      }
      return {module, "stores where nothing answers", "stray", {{"stores", std::move(stores)}}};
    } else if constexpr (std::is_same_v<T, sim::DefectEvent>) {
      return {module, "DEFECT " + e.kind, "defect", {{"kind", e.kind}, {"detail", e.detail}}};
    } else if constexpr (std::is_same_v<T, sim::ServiceHangEvent>) {
      return {module, "HANG in " + e.service, "hang",
              {{"service", e.service}, {"detail", e.detail}, {"module_frames", e.moduleFrames}}};
    } else if constexpr (std::is_same_v<T, sim::PchDetectedEvent>) {
      json args = {{"device_id", Hex(e.deviceId, 4)}, {"id_family", e.idFamily}};
      if (e.moduleSeries) args["module_series"] = *e.moduleSeries;
      return {module, "PCH device id " + Hex(e.deviceId, 4), "pch", std::move(args)};
    } else if constexpr (std::is_same_v<T, sim::NoSmiEvent>) {
      return {module, "no SMI", "smi", {{"reason", e.reason}}};
    } else if constexpr (std::is_same_v<T, sim::TscFrequencyEvent>) {
      return {module, "TSC frequency", "timing", {{"hz", e.hz}, {"source", e.source}}};
    } else if constexpr (std::is_same_v<T, sim::FlashLayerEvent>) {
      json regions = json::array();
      for (const sim::FlashRegionView& r : e.regions) {
        // The end shown is the last byte inside the region: base 0x1000 with length 0x2000 gives
        // 0x001000-0x002FFF.
        regions.push_back(fmt::format("{} {}-{}{}", r.index, Hex(r.base, 6), Hex(r.base + r.length - 1, 6),
                                      r.hostAccess ? " host read/write" : ""));
      }
      return {module, "flash layer", "flash",
              {{"spi_bar", Hex(e.spiBar, 8)}, {"components", e.components}, {"flash_size", Hex(e.flashSize, 0)},
               {"window_offset", Hex(e.windowOffset, 6)}, {"regions", std::move(regions)},
               {"protocol_found", e.protocolFound}}};
    } else if constexpr (std::is_same_v<T, sim::FlashCandidateEvent>) {
      return {module, "flash part candidate " + Hex(e.token, 0), "flash",
              {{"token", Hex(e.token, 0)}, {"name", e.name}, {"kind", e.kind}, {"probe", e.probe},
               {"result", e.result}}};
    } else if constexpr (std::is_same_v<T, sim::FlashIdentifiedEvent>) {
      json args = {{"found", e.found}, {"token", Hex(e.token, 0)}, {"name", e.name},
                   {"remembered_before", Hex(e.rememberedBefore, 0)}};
      // The part's id and geometry are given only for an identified part; otherwise the args leave
      // them out instead of showing values that describe nothing.
      if (e.found) {
        args["kind"] = e.kind;
        args["part_id"] = Hex(e.partId, 8);
        args["size_code"] = Hex(e.sizeCode, 2);
        args["block_size"] = e.blockSize;
        args["block_count"] = e.blockCount;
      }
      return {module, e.found ? "flash part identified" : "flash part: none identified", "flash", std::move(args)};
    } else if constexpr (std::is_same_v<T, sim::ExpectationEvent>) {
      // Expectations go on the scenario track, so they appear within the step that is open there.
      return {kScenarioTrack, (e.met ? "expectation met: " : "EXPECTATION FAILED: ") + e.expected, "expect",
              {{"line", e.line}, {"met", e.met}, {"found", e.found}}};
    } else {
      // Steps, phases, services and SMIs were handled above.
      return {module, "event", "other", json::object()};
    }
  };
  Instant i = std::visit(describe, event.body);
  // The devices' track does not show who caused an event, so the module is added to the args; on a
  // module's own track it would be redundant.
  if (i.track == devices && !module.empty()) i.args["module"] = module;
  instant(i.track, t, i.name, i.category, std::move(i.args));
}

// Receives single accesses and repeats folded into one record. Both move latest_ and the SMI's
// end; only repeats are drawn.
void TimelineReport::onAccess(const sim::Access& access, const std::string& module) {
  const uint64_t stop = access.isRepeat() ? access.repeatEnd() : access.time;
  seen(stop);
  if (smiTrack_) {
    if (module == kSmmModule) {
      smiEnd_ = std::max(smiEnd_, stop);
    } else {
      // An access by any other module means the handlers are done, so the SMI closes at the end
      // recorded so far.
      closeSmi();
    }
  }
  if (!access.isRepeat()) return;
  complete(module, access.time, stop, "busy wait", "wait",
           {{"accesses", access.repeatCount()}, {"period", access.repeatPeriod()}});
}

// The SMI goes first because it has an end of its own, earlier than latest_ if other activity
// followed. The loop then empties each track's stack from the innermost slice outwards, which also
// ends the last step.
void TimelineReport::finish(std::ostream& out) {
  closeSmi();
  closeNotify(latest_);
  for (auto& [name, t] : tracks_) {
    while (!t.open.empty()) end(name, latest_);
  }
  stepStart_.reset();
  const json trace = {{"traceEvents", events_},
                      {"displayTimeUnit", "ns"},
                      {"otherData", {{"clock", "virtual time of the simulated board"}, {"tsc_hz", tscHz_}}}};
  // A trace text is bytes, not necessarily UTF-8: the viewer gets U+FFFD for the odd byte.
  out << trace.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace boardsim
