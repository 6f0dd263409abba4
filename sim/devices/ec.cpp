/*
 * Models a mailbox whose state advances lazily: a written byte waits in one input slot until a
 * later port access or recording view runs catchUp, which passes it to take once its latency is
 * over. There bytes are assembled into commands that prepare an answer or change RAM. Status bits
 * and nextEvent both derive from the pending input and answer.
 */
#include "sim/devices/ec.h"

namespace sim {

namespace {
constexpr uint8_t kCmdRamRead = 0x80;
constexpr uint8_t kCmdRamWrite = 0x81;
}  // namespace

bool EcDevice::inputFull() const {
  if (config_.fault == EcFault::IbfStuck && everWritten_) return true;
  return input_.has_value();
}

bool EcDevice::outputFull() const {
  return answer_.has_value() && clock_.now() >= answer_->readyAt && config_.fault != EcFault::ObfNeverSet;
}

std::optional<uint64_t> EcDevice::busyUntil() const {
  if (!input_ || config_.fault == EcFault::IbfStuck) return std::nullopt;
  return input_->takenAt;
}

std::optional<uint64_t> EcDevice::nextEvent(uint64_t now) const {
  std::optional<uint64_t> next;
  const auto consider = [&](uint64_t time) {
    if (time > now && (!next || time < *next)) next = time;
  };
  const bool answers = config_.fault != EcFault::ObfNeverSet;
  if (input_ && config_.fault != EcFault::IbfStuck) {
    consider(input_->takenAt);
    // The answer does not exist until catchUp runs, so its time is predicted: a final address byte
    // written at 100 with latency 10 gives 110, then 120.
    if (answers && completesRamRead(*input_)) consider(input_->takenAt + config_.latencyTicks);
  }
  if (answer_ && answers) consider(answer_->readyAt);
  return next;
}

bool EcDevice::accessHasEffect(uint64_t address, unsigned /*width*/, bool write) const {
  return write || address == kDataPort;
}

bool EcDevice::completesRamRead(const Input& input) const {
  // One stored byte means the pending one is the second and last of the address.
  return !input.isCommand && current_ && commands_[*current_].command == kCmdRamRead &&
         commands_[*current_].data.size() == 1;
}

void EcDevice::catchUp() {
  if (config_.fault == EcFault::IbfStuck) return;
  if (input_ && clock_.now() >= input_->takenAt) {
    const Input taken = *input_;
    input_.reset();
    take(taken);
  }
}

void EcDevice::take(const Input& input) {
  if (input.isCommand) {
    // A new command displaces an unfinished one, whose record keeps the data it got.
    commands_.push_back({input.writtenAt, input.byte, {}});
    current_ = commands_.size() - 1;
    last_ = current_;
    return;
  }
  if (!current_) {
    ++strayData_;
    return;
  }
  EcCommandRecord& command = commands_[*current_];
  command.data.push_back(input.byte);
  // High byte first: 0x12, 0x34 gives 0x1234.
  const auto address = [&] { return static_cast<uint16_t>(command.data[0] << 8 | command.data[1]); };
  if (command.command == kCmdRamRead && command.data.size() == 2) {
    // Counted from takenAt, not from now, so a late poll does not delay the answer.
    answer_ = Answer{ram_[address()], input.takenAt + config_.latencyTicks};
    current_.reset();
  } else if (command.command == kCmdRamWrite && command.data.size() == 3) {
    const uint16_t target = address();
    ramWrites_.push_back({input.writtenAt, target, ram_[target], command.data[2]});
    ram_[target] = command.data[2];
    current_.reset();
  }
}

uint64_t EcDevice::read(uint64_t address, unsigned /*width*/) {
  catchUp();
  if (address == kCommandPort) {
    return config_.extraStatusBits | (inputFull() ? kStatusIbf : 0) | (outputFull() ? kStatusObf : 0);
  }
  const bool answered = outputFull();
  if (answered) {
    dataLatch_ = answer_->value;
    answer_.reset();
  }
  // A loop polling the data port would grow this without end; the first reads tell.
  if (last_ && commands_[*last_].reads.size() < kKeptReads) commands_[*last_].reads.push_back({clock_.now(), dataLatch_, answered});
  return dataLatch_;
}

void EcDevice::write(uint64_t address, unsigned /*width*/, uint64_t value) {
  // Must precede the overrun check, or a byte already due would count as still waiting.
  catchUp();
  if (inputFull()) ++overruns_;
  everWritten_ = true;
  // A new command abandons an answer nobody collected.
  if (address == kCommandPort) answer_.reset();
  // On an overrun this replaces the waiting byte, which then never reaches take.
  input_ =
      Input{address == kCommandPort, static_cast<uint8_t>(value), clock_.now(), clock_.now() + config_.latencyTicks};
}

}  // namespace sim
