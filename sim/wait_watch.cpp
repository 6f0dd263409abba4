#include "sim/wait_watch.h"

#include <algorithm>

#include "sim/bus.h"

namespace sim {

namespace {

bool IsTscRead(const Access& access) {
  return access.kind == AccessKind::Cpu && access.address == static_cast<uint64_t>(CpuOp::ReadTsc);
}

std::optional<uint64_t> Earlier(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

WaitWatch::Signature WaitWatch::SignatureOf(const Access& access) {
  return {access.address, IsTscRead(access) ? 0 : access.value, access.module, access.kind, access.width};
}

void WaitWatch::setEnabled(bool enabled) {
  enabled_ = enabled;
  forget();
}

void WaitWatch::forget() {
  run_.reset();
  cycleEnded_ = false;
  seen_ = 0;
  matched_.fill(0);
}

void WaitWatch::record(const Access& access, bool hasEffect) {
  if (!enabled_) {
    log_.record(access);
    return;
  }
  cycleEnded_ = false;
  if (log_.size() != expectedLogSize_ || access.time != expectedTime_) forget();
  if (hasEffect) {
    forget();
    logOne(access);
    return;
  }
  const Signature signature = SignatureOf(access);
  const bool continuesRun = run_ && signature == before(run_->period);
  if (continuesRun && run_->counted >= kMaxPeriod) {
    rememberInRun(signature);
  } else {
    remember(signature);
  }
  if (continuesRun) {
    countIntoRun(access);
    return;
  }
  run_.reset();
  logOne(access);
  establishIfCycling();
}

void WaitWatch::remember(const Signature& signature) {
  applyPending();
  for (unsigned p = 1; p <= kMaxPeriod; ++p) {
    matched_[p] = seen_ >= p && before(p) == signature ? matched_[p] + 1 : 0;
  }
  recent_[seen_ % kMaxPeriod] = signature;
  ++seen_;
}

void WaitWatch::rememberInRun(const Signature& signature) {
  ++run_->pending;
  recent_[seen_ % kMaxPeriod] = signature;
  ++seen_;
}

void WaitWatch::applyPending() {
  if (!run_ || run_->pending == 0) return;
  Run& run = *run_;
  const uint64_t pending = run.pending;
  run.pending = 0;
  // The masks repeat with the cycle: a count either grew by every pending
  // access, or restarted after the last position whose bit is clear.
  const unsigned last = (run.position + run.period - 1) % run.period;
  const uint64_t window = std::min<uint64_t>(pending, run.period);
  for (unsigned p = 1; p <= kMaxPeriod; ++p) {
    uint64_t streak = 0;
    for (; streak < window; ++streak) {
      const unsigned position = static_cast<unsigned>((last + run.period - streak % run.period) % run.period);
      if ((run.matches[position] >> (p - 1) & 1) == 0) break;
    }
    matched_[p] = streak < window ? streak : matched_[p] + pending;
  }
}

void WaitWatch::logOne(const Access& access) {
  log_.record(access);
  expectedLogSize_ = log_.size();
  expectedTime_ = clock_.now();
}

void WaitWatch::establishIfCycling() {
  // The shortest cycle first: a loop of one repeated access also matches every longer period.
  for (unsigned p = 1; p <= kMaxPeriod; ++p) {
    if (matched_[p] < uint64_t{kSightings - 1} * p) continue;
    Run run;
    run.period = p;
    run.cycleStart = clock_.now();
    for (unsigned distance = 1; distance <= p; ++distance) {
      const Signature& s = before(distance);
      if (s.kind == AccessKind::Cpu && s.address == static_cast<uint64_t>(CpuOp::ReadTsc)) run.readsTsc = true;
    }
    // The cycle's position k is the access p - k back; the one d accesses
    // before position k is at position (k - d) mod p.
    for (unsigned k = 0; k < p; ++k) {
      for (unsigned d = 1; d <= kMaxPeriod; ++d) {
        if (before(p - k) == before(p - (k + p * kMaxPeriod - d) % p)) run.matches[k] |= uint32_t{1} << (d - 1);
      }
    }
    run_ = std::move(run);
    return;
  }
}

void WaitWatch::countIntoRun(const Access& access) {
  Run& run = *run_;
  if (!run.hasEntry) {
    log_.record({access.time, 1, clock_.now(), access.module, AccessKind::Repeat, static_cast<uint8_t>(run.period)});
    run.hasEntry = true;
    run.start = access.time;
    ++stats_.runs;
  } else {
    log_.countRepeat(clock_.now());
  }
  ++stats_.collapsedAccesses;
  ++run.counted;
  // Every cycle reads the same registers at the same points; the last one tells where.
  if (run.position == 0) run.polled.clear();
  if (access.isRead()) run.polled.push_back({access.isIo(), access.address, access.time - run.cycleStart});
  if (++run.position == run.period) {
    run.position = 0;
    cycleEnded_ = true;
  }
  expectedLogSize_ = log_.size();
  expectedTime_ = clock_.now();
}

void WaitWatch::finishAccess() {
  if (!cycleEnded_) return;
  cycleEnded_ = false;
  if (!run_ || log_.size() != expectedLogSize_ || clock_.now() != expectedTime_) return;
  Run& run = *run_;
  const uint64_t now = clock_.now();
  std::optional<uint64_t> target;
  if (run.readsTsc) {
    // The loop measures time itself: any step keeps its outcome, and a step
    // of 1/kStepDivisor of the time waited keeps the end within that
    // fraction of the wait. A step shorter than the cycle would only make the
    // polls coarser than on hardware for no gain.
    const uint64_t step = (now - run.start) / kStepDivisor;
    if (step > 0 && step >= now - run.cycleStart) target = Earlier(now + step, bus_.nextDeviceEvent(now));
  } else {
    // The loop counts polls: time may only move to where a read of it comes
    // right when what it reads changes.
    target = nextPolledEvent(now);
  }
  // Something due at a time between two accesses (an SMI) must find the loop there.
  if (target) target = Earlier(target, bus_.nextSourceEvent(now));
  if (target && *target > now) {
    clock_.skip(*target - now);
    log_.moveRepeatEnd(clock_.now());
    expectedTime_ = clock_.now();
  }
  run.cycleStart = clock_.now();
}

// When the next cycle should start so that one of its reads lands on the
// next event of the device it reads. At or before now when an event comes
// within the next cycle anyway.
std::optional<uint64_t> WaitWatch::nextPolledEvent(uint64_t now) const {
  std::optional<uint64_t> next;
  for (const PolledRead& read : run_->polled) {
    const auto event = bus_.nextEventAt(read.io ? Space::Io : Space::Memory, read.address, now);
    if (event) next = Earlier(next, *event > read.offset ? *event - read.offset : 0);
  }
  return next;
}

}  // namespace sim
