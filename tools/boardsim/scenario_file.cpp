/*
 * Turns the text of a scenario into a list of typed steps and refuses it at the first line that
 * breaks a rule. ParseScenario cuts comments and splits each line into words; it handles board
 * lines itself and gives every other line to a new LineParser, which returns one step. A single
 * DxePhaseRule sees these steps in file order, because whether a DXE step is allowed depends on
 * the boot and dxe steps before it. Problems found here are thrown as InputError with the source
 * and line. Rules that depend on the hardware wait for CheckScenarioOnBoard, which needs the
 * parsed scenario and the board chosen for it, for instance through ScenarioBoard.
 */
#include "tools/boardsim/scenario_file.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim/devices/gpio_layout.h"
#include "sim/devices/hid_touchpad.h"
#include "sim/life/dxe_environment.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"

namespace boardsim {

namespace {

// Ties the written name of a fault to the flag it sets. The pointer to member lets smmStart set
// any flag through one statement instead of a branch per name.
struct SmmFault {
  const char* name;
  bool sim::SmmFaults::*flag;
};
// smmStart uses this table both to look names up and to list them in its error, and SmmFaultNames
// returns the same names, so a new row is accepted and listed at once. Names must stay unique: the
// lookup doesn't stop at a match, so a later duplicate would win.
constexpr SmmFault kSmmFaults[] = {
    {"base2-missing", &sim::SmmFaults::base2Missing},
    {"not-in-smm", &sim::SmmFaults::notInSmm},
    {"get-smst-fails", &sim::SmmFaults::getSmstFails},
    {"access2-missing", &sim::SmmFaults::access2Missing},
    {"capabilities-fail", &sim::SmmFaults::capabilitiesFail},
    {"pool-fails", &sim::SmmFaults::poolFails},
    {"variable-missing", &sim::SmmFaults::variableMissing},
    {"gpi-dispatch-missing", &sim::SmmFaults::gpiDispatchMissing},
    {"sx-dispatch-missing", &sim::SmmFaults::sxDispatchMissing},
    {"sw-dispatch-missing", &sim::SmmFaults::swDispatchMissing},
    {"power-button-dispatch-missing", &sim::SmmFaults::powerButtonDispatchMissing},
    {"cpu-protocol-missing", &sim::SmmFaults::cpuProtocolMissing},
    {"gpi-register-fails", &sim::SmmFaults::gpiRegisterFails},
    {"sx-register-fails", &sim::SmmFaults::sxRegisterFails},
    {"power-button-register-fails", &sim::SmmFaults::powerButtonRegisterFails},
};

// Splits at any run of whitespace, so a blank line gives an empty vector and no word is ever
// empty. There is no quoting: a word can't contain a space.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Turns the words of one line into one step. words_[0] is the verb, so arguments count from 1, and
// each method checks the number of words before it indexes them.
class LineParser {
 public:
  LineParser(const std::string& source, int line, std::vector<std::string> words)
      : source_(source), line_(line), words_(std::move(words)) {}

  // Needs at least one word, since words_[0] is read unchecked; ParseScenario skips blank lines
  // and install refuses a bare "during". Every path returns a step or ends in fail().
  sim::StepAction parse() {
    const std::string& verb = words_[0];
    if (verb == "boot") return boot();
    if (verb == "cmos") {
      expectArguments(2, "cmos <index> <value>");
      // The limit given to number() makes the narrowing cast lossless: index 256 is refused
      // instead of wrapping to 0. The other casts in this class rely on the same pairing of limit
      // and type.
      return sim::SetCmosStep{static_cast<uint8_t>(number(1, "CMOS index", 0xFF)),
                              static_cast<uint8_t>(number(2, "CMOS value", 0xFF))};
    }
    if (verb == "ec-ram") {
      expectArguments(2, "ec-ram <address> <value>");
      return sim::SetEcRamStep{static_cast<uint16_t>(number(1, "EC RAM address", 0xFFFF)),
                               static_cast<uint8_t>(number(2, "EC RAM value", 0xFF))};
    }
    if (verb == "smm-start") return smmStart();
    if (verb == "pad-event") {
      expectArguments(1, "pad-event <GPI number>");
      // Only a coarse limit, because the board isn't known yet; CheckScenarioOnBoard later
      // compares the number with the GPIs the board really has.
      return sim::PadEventStep{number(1, "GPI number", 0xFFFF)};
    }
    if (verb == "sw-smi") {
      // Two words or four, nothing between: "sw-smi 0xA0" raises it on CPU 0, "sw-smi 0xA0 cpu 2"
      // on CPU 2.
      if (words_.size() != 2 && !(words_.size() == 4 && words_[2] == "cpu"))
        fail("usage: sw-smi <value> [cpu <index>]");
      const auto value = static_cast<uint8_t>(number(1, "SW SMI value", 0xFF));
      return sim::SwSmiStep{value, words_.size() == 4 ? static_cast<unsigned>(number(3, "CPU index", 63)) : 0u};
    }
    if (verb == "sleep") {
      expectArguments(1, "sleep <s1|s2|s3|s4|s5>");
      const std::string& state = words_[1];
      // The length is tested first, so state[0] and state[1] are read only from a two-character
      // word. For "s3" the step then gets '3' - '0' = 3.
      if (state.size() != 2 || state[0] != 's' || state[1] < '1' || state[1] > '5') {
        fail(fmt::format("sleep state '{}' is not one of s1 to s5", state));
      }
      return sim::SleepStep{static_cast<uint32_t>(state[1] - '0')};
    }
    if (verb == "install") return install();
    if (verb == "power-button") {
      expectArguments(0, "power-button");
      return sim::PowerButtonStep{};
    }
    if (verb == "cpu-registers") return cpuRegisters();
    if (verb == "dxe") return dxeStart();
    if (verb == "virtual-address-switch") {
      if (words_.size() > 2) fail("usage: virtual-address-switch [offset]");
      return sim::VirtualAddressStep{words_.size() == 2 ? number(1, "offset", ~uint64_t(0)) : kDefaultVirtualOffset};
    }
    if (verb == "exit-boot-services") {
      expectArguments(0, "exit-boot-services");
      return sim::ExitBootServicesStep{};
    }
    if (verb == "touchpad") return touchpad();
    if (verb == "flash") return flash();
    if (verb == "device-fault") return deviceFault();
    if (verb == "expect") return expect();
    // ParseScenario takes board lines out before it makes a LineParser, so this is reached only
    // when "board" follows "install ... during".
    if (verb == "board") fail("a board step comes before every other step");
    fail(fmt::format(
        "unknown step '{}' (steps: board, boot, cmos, ec-ram, smm-start, pad-event, sw-smi, sleep, install, "
        "power-button, cpu-registers, dxe, virtual-address-switch, exit-boot-services, touchpad, flash, "
        "device-fault, expect)",
        verb));
  }

  // The window ends at the top of the 32-bit address space, so it spans 0x600000 bytes, or 6 MiB.
  static constexpr uint64_t kFlashWindowBase = 0xFFA00000;

  // Where a runtime driver's pointers end up after SetVirtualAddressMap, unless a step says otherwise.
  static constexpr uint64_t kDefaultVirtualOffset = 0xFFFF800000000000ULL;

 private:
  // The four words are shorthand for boot mode numbers, and anything else is read as a number.
  // "boot 17" therefore gives the same mode as "boot s3" (0x11), and DxePhaseRule treats both as
  // an S3 resume because it compares the number.
  sim::StepAction boot() {
    if (words_.size() < 2 || words_.size() > 3) fail("usage: boot <cold|s3|s4|s5|boot mode> [get-boot-mode-fails]");
    sim::BootStep step{};
    const std::string& mode = words_[1];
    if (mode == "cold")
      step.bootMode = 0x00;
    else if (mode == "s3")
      step.bootMode = 0x11;
    else if (mode == "s4")
      step.bootMode = 0x05;
    else if (mode == "s5")
      step.bootMode = 0x06;
    else
      step.bootMode = static_cast<uint32_t>(number(1, "boot mode", 0xFFFFFFFF));
    if (words_.size() == 3) {
      if (words_[2] != "get-boot-mode-fails") fail(fmt::format("unknown boot option '{}'", words_[2]));
      step.getBootModeFails = true;
    }
    return step;
  }

  // Takes any number of fault names in any order; none at all is a start-up without faults. A
  // repeated name sets its flag again but appears twice in faultNames.
  sim::StepAction smmStart() {
    sim::SmmStartStep step;
    for (size_t i = 1; i < words_.size(); ++i) {
      const SmmFault* fault = nullptr;
      for (const SmmFault& f : kSmmFaults) {
        if (words_[i] == f.name) fault = &f;
      }
      if (fault == nullptr) {
        std::string names;
        for (const SmmFault& f : kSmmFaults) names += (names.empty() ? "" : ", ") + std::string(f.name);
        fail(fmt::format("unknown SMM fault '{}' (faults: {})", words_[i], names));
      }
      // For "base2-missing" this sets step.faults.base2Missing. The name is kept as well, since
      // the flags alone don't carry the written form or order.
      step.faults.*(fault->flag) = true;
      step.faultNames.push_back(words_[i]);
    }
    return step;
  }

  // Options may come in any order. Those that set the same field replace each other, so after
  // "pointer-conversion-later pointer-conversion-absent" the value is Absent.
  sim::StepAction dxeStart() {
    sim::DxeStartStep step;
    for (size_t i = 1; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      if (word == "tsc-table" || word == "tsc-hob") {
        // This bound must be tested before ++i below, or "tsc-table" as the last word would make
        // number() read past the end of words_.
        if (i + 1 >= words_.size()) fail(fmt::format("usage: {} <Hz>", word));
        // ++i consumes the frequency, and the loop's own increment then moves on to the next
        // option. word still refers to the option's name, so the line after this one can pick the
        // field by it.
        const uint64_t hz = number(++i, "TSC frequency", ~uint64_t(0));
        (word == "tsc-table" ? step.tscTableHz : step.tscHobHz) = hz;
      } else if (word == "variable-arch-later") {
        step.variableArch = sim::Availability::Later;
      } else if (word == "pointer-conversion-later") {
        step.pointerConversion = sim::Availability::Later;
      } else if (word == "pointer-conversion-absent") {
        step.pointerConversion = sim::Availability::Absent;
      } else if (word == "runtime-image") {
        step.runtimeImage = true;
      } else if (word == "inside-smram") {
        step.insideSmram = true;
      } else if (word == "flash-protocol-absent") {
        step.flashProtocol = false;
      } else if (word == "token-pcd-absent") {
        step.tokenPcd = false;
      } else if (word == "pcd-absent") {
        step.efiPcd = false;
      } else if (word == "hob-list") {
        // The same look-ahead as for the TSC options, but the form is checked against the
        // simulator's own list, which also supplies the names in the error.
        if (i + 1 >= words_.size() || !sim::IsHobListForm(words_[i + 1])) {
          fail(fmt::format("usage: hob-list <form> (forms: {})", fmt::join(sim::HobListFormNames(), ", ")));
        }
        step.hobListForm = words_[++i];
      } else if (sim::IsDxeFaultName(word)) {
        // Tried after the fixed options, so an option spelled out above takes precedence over a
        // fault of the same name.
        step.faultNames.push_back(word);
      } else {
        // Written by hand, unlike the fault names appended below, so a new option branch above
        // needs its name added here too.
        std::string names =
            "tsc-table <Hz>, tsc-hob <Hz>, variable-arch-later, pointer-conversion-later, pointer-conversion-absent, "
            "runtime-image, inside-smram, flash-protocol-absent, token-pcd-absent, pcd-absent, hob-list <form>";
        for (const std::string& n : sim::DxeFaultNames()) names += ", " + n;
        fail(fmt::format("unknown DXE option '{}' (options: {})", word, names));
      }
    }
    return step;
  }

  sim::StepAction touchpad() {
    if (words_.size() < 3) fail("usage: touchpad <address> <vendor id> [register <r>] | touchpad <address> none");
    sim::TouchpadStep step{};
    // I2C addresses here are 7 bits wide, hence the limit 0x7F.
    step.address = static_cast<uint8_t>(number(1, "I2C address", 0x7F));
    // Must come before the vendor id is parsed, as "none" isn't a number. The step returns with
    // only its address set, and fitted is never switched on.
    if (words_[2] == "none") {
      if (words_.size() != 3) fail("usage: touchpad <address> none");
      return step;
    }
    step.fitted = true;
    step.vendorId = static_cast<uint16_t>(number(2, "vendor id", 0xFFFF));
    // The default depends on the address, so it is filled in first and replaced only if the line
    // has exactly five words with "register" as the fourth. Any other length but three is a usage
    // error.
    step.descriptorRegister = sim::DefaultDescriptorRegister(step.address);
    if (words_.size() == 5 && words_[3] == "register") {
      step.descriptorRegister = static_cast<uint16_t>(number(4, "descriptor register", 0xFFFF));
    } else if (words_.size() != 3) {
      fail("usage: touchpad <address> <vendor id> [register <r>]");
    }
    return step;
  }

  sim::StepAction flash() {
    if (words_.size() < 3) fail("usage: flash <address> <byte> [<byte> ...]");
    sim::FlashStep step{};
    step.address = static_cast<uint32_t>(number(1, "flash address", 0xFFFFFFFF));
    for (size_t i = 2; i < words_.size(); ++i) step.bytes.push_back(static_cast<uint8_t>(number(i, "flash byte", 0xFF)));
    // Compares the offset of the last byte with the room left above the address, which avoids a
    // sum that could pass 32 bits. At 0xFFFFFFFE the room is 1: two bytes fit (1 > 1 is false),
    // three don't (2 > 1). size() - 1 can't wrap, because the word count above guarantees one
    // byte.
    if (step.address < kFlashWindowBase || step.bytes.size() - 1 > 0xFFFFFFFFULL - step.address) {
      fail(fmt::format("flash bytes at {} lie outside the flash window (0x{:08X} to 0xFFFFFFFF)", words_[1],
                       kFlashWindowBase));
    }
    return step;
  }

  sim::StepAction deviceFault() {
    expectArguments(2, "device-fault <pit|i2c|ec> <fault>");
    sim::DeviceFaultStep step{};
    if (words_[1] == "pit") {
      step.device = sim::FaultyDevice::Pit;
    } else if (words_[1] == "i2c") {
      step.device = sim::FaultyDevice::I2c;
    } else if (words_[1] == "ec") {
      step.device = sim::FaultyDevice::Ec;
    } else {
      fail(fmt::format("unknown device '{}' (pit, i2c or ec)", words_[1]));
    }
    // The device has to be settled first, because each has its own list of faults; a name from
    // another device's list is refused here.
    const auto& names = sim::DeviceFaultNames(step.device);
    if (std::find(names.begin(), names.end(), words_[2]) == names.end()) {
      std::string allowed;
      for (const std::string& n : names) allowed += (allowed.empty() ? "" : ", ") + n;
      fail(fmt::format("unknown fault '{}' of {} ({})", words_[2], words_[1], allowed));
    }
    step.fault = words_[2];
    return step;
  }

  // SMM: the two protocols whose installation BoardSmm relays to SW values
  // 0xA0 and 0xA1, in an SMI of their own or during the SMI of another step.
  // DXE: the protocols BoardDxe may wait for.
  sim::StepAction install() {
    static constexpr const char* kUsage =
        "install <notification-a|notification-b> [during <pad-event, sw-smi, sleep or power-button step>] | "
        "install <variable-arch|pointer-conversion>";
    // Two words are a plain install; four or more need "during" as the third. Exactly three is
    // refused, which also guarantees that smiSource gets at least one word to parse.
    if (words_.size() < 2 || (words_.size() > 2 && words_[2] != "during") || words_.size() == 3) {
      fail(fmt::format("usage: {}", kUsage));
    }
    const std::string& protocol = words_[1];
    if (protocol == "variable-arch" || protocol == "pointer-conversion") {
      // The DXE protocols become a DxeInstallStep, which has its own place in DxePhaseRule, so
      // "during" has no meaning for them.
      if (words_.size() != 2) fail(fmt::format("{} is installed in the DXE phase, not during an SMI", protocol));
      return sim::DxeInstallStep{protocol == "variable-arch" ? sim::DxeProtocol::VariableArch
                                                             : sim::DxeProtocol::PointerConversion};
    }
    sim::InstallStep step;
    if (protocol == "notification-a") {
      // The label repeats the GUID as text, so the two must be changed together.
      step = {{0xCC89C099, 0xD5DC, 0x4AF6, {0xA3, 0x77, 0x8A, 0x26, 0xFD, 0x75, 0xF4, 0xAD}},
              "notification-a {CC89C099-D5DC-4AF6-A377-8A26FD75F4AD}",
              std::nullopt};
    } else if (protocol == "notification-b") {
      step = {{0x8DCD8FB0, 0xFEA0, 0x472C, {0x98, 0x4F, 0xD3, 0xA8, 0x72, 0xA7, 0x0D, 0xA5}},
              "notification-b {8DCD8FB0-FEA0-472C-984F-D3A872A70DA5}",
              std::nullopt};
    } else {
      fail(fmt::format("unknown protocol '{}' (notification-a, notification-b, variable-arch or pointer-conversion)",
                       protocol));
    }
    // The words start at index 3, just after "during", so the inner step sees its own verb as word
    // 0.
    if (words_.size() > 2) step.during = smiSource(std::vector<std::string>(words_.begin() + 3, words_.end()));
    return step;
  }

  // The step after "during": one that raises an SMI.
  sim::SmiSourceStep smiSource(std::vector<std::string> words) {
    // Parses the nested step with the full grammar and filters by type afterwards. "during cmos 1
    // 2" thus parses well and is then refused by name, while a malformed "during sleep s9" gets
    // the error of sleep itself. Using the same source and line makes both point at the install
    // line.
    LineParser inner(source_, line_, std::move(words));
    const sim::StepAction action = inner.parse();
    if (const auto* pad = std::get_if<sim::PadEventStep>(&action)) return *pad;
    if (const auto* sw = std::get_if<sim::SwSmiStep>(&action)) return *sw;
    if (const auto* sleep = std::get_if<sim::SleepStep>(&action)) return *sleep;
    if (const auto* button = std::get_if<sim::PowerButtonStep>(&action)) return *button;
    fail(fmt::format("'{}' raises no SMI (during: pad-event, sw-smi, sleep or power-button)", inner.words_[0]));
  }

  sim::StepAction cpuRegisters() {
    static constexpr const char* kUsage = "usage: cpu-registers <cpu> [rax <value>] [rdx <value>]";
    // The CPU index plus one or two name and value pairs; a line that sets no register is refused.
    if (words_.size() != 4 && words_.size() != 6) fail(kUsage);
    sim::CpuRegistersStep step{static_cast<unsigned>(number(1, "CPU index", 63)), std::nullopt, std::nullopt};
    for (size_t i = 2; i < words_.size(); i += 2) {
      // Any word but "rax" selects rdx for the moment; the next line refuses wrong names. The same
      // test catches "rax 1 rax 2", since target already holds a value the second time.
      std::optional<uint64_t>& target = words_[i] == "rax" ? step.rax : step.rdx;
      if ((words_[i] != "rax" && words_[i] != "rdx") || target) fail(kUsage);
      target = number(i + 1, words_[i] == "rax" ? "RAX value" : "RDX value", ~uint64_t(0));
    }
    return step;
  }

  // expect <what> <comparison> <value>
  sim::StepAction expect() {
    // This text carries its own "usage: " prefix because it goes straight to fail() and need(),
    // which add none.
    static constexpr const char* kUsage =
        "usage: expect <what> <comparison> <value>, <what> one of: cmos <index|field>, ec-ram <address>, "
        "memory <address> [<bytes>], "
        "gpio <GPI> <smi-enable|smi-status>, flash-token, tsc-frequency, call <module> <service>, "
        "phase <pei|dxe|dxe-event|smm-start|smi>, halt";
    if (words_.size() < 2) fail(kUsage);
    sim::ExpectStep step{};
    // Keeps the expectation as written, without the verb and with single spaces: "expect cmos 0x10
    // = 1" gives "cmos 0x10 = 1".
    for (size_t i = 1; i < words_.size(); ++i) step.text += (i == 1 ? "" : " ") + words_[i];
    const std::string& what = words_[1];
    // Each subject below moves next past its own words and sets the largest value it can hold, so
    // the shared code after the branches can read comparison and value. "flash-token = 5" leaves
    // next at 2, "memory 0x1000 4 = 5" moves it to 4.
    size_t next = 2;  // the comparison
    uint64_t max = 0xFF;
    bool noneAllowed = false;
    if (what == "cmos") {
      // Covers only the words this branch reads; the comparison and value are covered by need(next
      // + 2) after the branches.
      need(3, kUsage);
      const auto& fields = sim::CmosFields();
      const auto field = std::find_if(fields.begin(), fields.end(),
                                      [&](const sim::CmosFieldSpec& f) { return words_[2] == f.name; });
      // Field names are tried before byte indexes, so a field wins if a word could be both.
      if (field != fields.end()) {
        step.subject = sim::ExpectSubject::CmosField;
        step.name = field->name;
        // A field 4 bits wide allows up to (1 << 4) - 1 = 15. Width 32 is handled apart because
        // shifting a 32-bit value by 32 is undefined.
        max = field->width == 32 ? 0xFFFFFFFF : (1u << field->width) - 1;
      } else if (ParseNumber(words_[2], 0xFF).ok) {
        step.subject = sim::ExpectSubject::CmosByte;
        step.address = number(2, "CMOS index", 0xFF);
      } else {
        std::string names;
        for (const auto& f : fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
        fail(fmt::format("unknown CMOS field '{}' (a byte index or one of: {})", words_[2], names));
      }
      next = 3;
    } else if (what == "ec-ram") {
      need(3, kUsage);
      step.subject = sim::ExpectSubject::EcRam;
      step.address = number(2, "EC RAM address", 0xFFFF);
      next = 3;
    } else if (what == "memory") {
      need(4, kUsage);
      step.subject = sim::ExpectSubject::Memory;
      step.address = number(2, "memory address", 0xFFFFFFFF);
      next = 3;
      // The width is optional: a number in this place is the width, anything else is taken as the
      // comparison. Without it step.width keeps the default of ExpectStep.
      if (ParseNumber(words_[3], 8).ok) {
        step.width = static_cast<unsigned>(number(3, "width in bytes", 8));
        if (step.width != 1 && step.width != 2 && step.width != 4 && step.width != 8) {
          fail(fmt::format("width in bytes {} is not 1, 2, 4 or 8", words_[3]));
        }
        next = 4;
      }
      // Two bytes allow up to (1 << 16) - 1 = 65535. Eight bytes are handled apart, as a 64-bit
      // shift by 64 is undefined.
      max = step.width == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * step.width)) - 1;
    } else if (what == "gpio") {
      need(4, kUsage);
      step.subject = sim::ExpectSubject::GpioPad;
      step.address = number(2, "GPI number", 0xFFFF);
      if (words_[3] != "smi-enable" && words_[3] != "smi-status") {
        fail(fmt::format("unknown GPIO pad register '{}' (smi-enable or smi-status)", words_[3]));
      }
      step.name = words_[3];
      max = 1;
      next = 4;
    } else if (what == "flash-token") {
      step.subject = sim::ExpectSubject::FlashToken;
      max = 0xFFFFFFFF;
    } else if (what == "tsc-frequency") {
      step.subject = sim::ExpectSubject::TscFrequency;
      max = ~uint64_t(0);
      // Lets the line say "= none" or "!= none", in which case step.value is left unassigned.
      noneAllowed = true;
    } else if (what == "call") {
      need(4, kUsage);
      step.subject = sim::ExpectSubject::ServiceCalls;
      // The firmware cores as the account names them; modules by their names.
      static const std::pair<const char*, const char*> kCores[] = {
          {"pei-core", "PEI core"}, {"dxe-core", "DXE core"}, {"smm-core", "SMM core"}};
      // The word stands as the module's name unless the table knows it: "smm-core" becomes "SMM
      // core", the form the account uses.
      step.module = words_[2];
      for (const auto& [written, core] : kCores) {
        if (words_[2] == written) step.module = core;
      }
      step.name = words_[3];
      max = 0xFFFFFFFF;
      next = 4;
      // expect call <module> <service> made | none
      if (words_.size() == 5 && (words_[4] == "made" || words_[4] == "none")) {
        // "made" means at least one call (>= 1) and "none" means exactly zero (= 0). Both return
        // here because they take the place of comparison and value; counts such as "= 2" go on to
        // the shared code.
        step.comparison = words_[4] == "made" ? sim::Comparison::GreaterEqual : sim::Comparison::Equal;
        step.value = words_[4] == "made" ? 1 : 0;
        return step;
      }
    } else if (what == "phase") {
      need(3, kUsage);
      static const std::pair<const char*, const char*> kPhases[] = {
          {"pei", "PEI"}, {"dxe", "DXE"}, {"dxe-event", "DXE event"}, {"smm-start", "SMM start-up"}, {"smi", "SMI"}};
      for (const auto& [written, phase] : kPhases) {
        if (words_[2] == written) step.name = phase;
      }
      // An empty name means that no row of the table matched.
      if (step.name.empty()) fail(fmt::format("unknown phase '{}' (pei, dxe, dxe-event, smm-start or smi)", words_[2]));
      step.subject = sim::ExpectSubject::PhaseTime;
      next = 3;
      // Handled here to the end, because the value carries a time unit that number() in the shared
      // code would refuse.
      need(next + 2, kUsage);
      step.comparison = comparison(next);
      step.value = duration(next + 1);
      if (words_.size() != next + 2) fail(kUsage);
      return step;
    } else if (what == "halt") {
      step.subject = sim::ExpectSubject::Halt;
      noneAllowed = true;
    } else {
      // substr(7) drops the leading "usage: " so that the text fits inside the parentheses.
      fail(fmt::format("cannot expect '{}' ({})", what, std::string(kUsage).substr(7)));
    }
    need(next + 2, kUsage);
    step.comparison = comparison(next);
    const std::string& value = words_[next + 1];
    if (value == "none" && noneAllowed) {
      // There is no order between a number and nothing, so only equality makes sense.
      if (step.comparison != sim::Comparison::Equal && step.comparison != sim::Comparison::NotEqual) {
        fail("none can only be compared with = or !=");
      }
    } else {
      step.value = number(next + 1, "expected value", max);
      // number() returns the bare value, the same for 16 and 0x10, so the notation is recorded
      // separately.
      step.hex = value.starts_with("0x") || value.starts_with("0X");
    }
    // One past the last word used so far. "within" moves it on by two, and the final length check
    // then refuses whatever is left over, including "within" after any subject but tsc-frequency.
    size_t end = next + 2;
    if (step.subject == sim::ExpectSubject::TscFrequency && words_.size() == end + 2 && words_[end] == "within") {
      if (!step.value || step.comparison != sim::Comparison::Equal) fail("within needs = and a frequency");
      std::string tolerance = words_[end + 1];
      // "within 0.5%" is stored as 50 hundredths of a percent with tolerancePercent set; "within
      // 1000" is stored as the plain number 1000.
      if (tolerance.ends_with('%')) {
        tolerance.pop_back();
        step.tolerancePercent = true;
        step.tolerance = hundredthsOfPercent(tolerance, end + 1);
      } else {
        step.tolerance = number(end + 1, "tolerance", ~uint64_t(0));
      }
      end += 2;
    }
    if (words_.size() != end) fail(kUsage);
    return step;
  }

  // Matches the whole word, so the comparison must stand between spaces: "=5" is refused. Callers
  // make sure with need() that words_[index] exists.
  sim::Comparison comparison(size_t index) {
    static const std::pair<const char*, sim::Comparison> kComparisons[] = {
        {"=", sim::Comparison::Equal},       {"==", sim::Comparison::Equal},      {"!=", sim::Comparison::NotEqual},
        {"<", sim::Comparison::Less},        {"<=", sim::Comparison::LessEqual}, {">", sim::Comparison::Greater},
        {">=", sim::Comparison::GreaterEqual}};
    for (const auto& [text, c] : kComparisons) {
      if (words_[index] == text) return c;
    }
    fail(fmt::format("unknown comparison '{}' (=, !=, <, <=, >, >=)", words_[index]));
  }

  // A virtual time: a whole number with ns, us, ms or s; in nanoseconds.
  uint64_t duration(size_t index) {
    const std::string& text = words_[index];
    // "s" must stay last, because the other units end in it too: tried first, it would cut "500us"
    // to "500u".
    static const std::pair<const char*, uint64_t> kUnits[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    for (const auto& [unit, scale] : kUnits) {
      if (!text.ends_with(unit)) continue;
      // The limit is the largest count whose product with scale still fits 64 bits; for "s" that
      // is 18446744073. The multiplication below therefore can't wrap.
      const ParsedNumber n = ParseNumber(text.substr(0, text.size() - std::string(unit).size()), ~uint64_t(0) / scale);
      if (n.ok && n.inRange) return n.value * scale;
      // The first matching unit decides. Without this, a bad number before "us" would be tried
      // again as seconds.
      break;
    }
    fail(fmt::format("virtual time '{}' is not a whole number with ns, us, ms or s (e.g. 500us)", text));
  }

  // Works in whole hundredths to stay clear of floating point: "0.5" gives 0 * 100 + 50 = 50. The
  // percent sign is already gone from text, while index still points at the full word for the
  // messages.
  uint64_t hundredthsOfPercent(const std::string& text, size_t index) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Needs a digit before the dot and at most two after it: ".5" and "0.125" are refused, "5." is
    // accepted as 5%.
    const bool digits = !whole.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '.';
    }) && fraction.size() <= 2 && std::count(text.begin(), text.end(), '.') <= 1;
    if (!digits) fail(fmt::format("tolerance '{}' is not a percentage such as 0.5%", words_[index]));
    // Pads on the right, so "5" becomes "50" (five tenths) and not 05. It also turns a missing
    // fraction into "00", since std::stoull throws on an empty string.
    fraction.resize(2, '0');
    // The whole percent through ParseNumber: a run of digits too long for 64
    // bits is out of range like 101, not an exception or a product that wraps.
    const ParsedNumber percent = ParseNumber(whole, 100);
    const uint64_t value = percent.value * 100 + std::stoull(fraction);
    // The second test is needed for values just above the top: "100.01" has a whole part in range
    // but gives 10001.
    if (!percent.inRange || value > 10000) {
      fail(fmt::format("tolerance {} is out of range (0% to 100%)", words_[index]));
    }
    return value;
  }

  // A minimum, for steps with optional words; expectArguments demands an exact count. This one
  // expects usage to begin with "usage: " already, while expectArguments adds the prefix.
  void need(size_t words, const char* usage) {
    if (words_.size() < words) fail(usage);
  }

  // count leaves out the verb, hence the + 1.
  void expectArguments(size_t count, const char* usage) {
    if (words_.size() != count + 1) fail(fmt::format("usage: {}", usage));
  }

  // Reads words_[index], which must exist, as a number from 0 to max inclusive; what names the
  // value in the errors. Text that isn't a number and a number too large are reported differently.
  uint64_t number(size_t index, const char* what, uint64_t max) {
    const ParsedNumber n = ParseNumber(words_[index], max);
    if (!n.ok) fail(fmt::format("{} '{}' is not a number", what, words_[index]));
    if (!n.inRange) fail(fmt::format("{} {} is out of range (0 to {:#x})", what, words_[index], max));
    return n.value;
  }

  // [[noreturn]] is what lets parse, smiSource, comparison and duration end in a call to this
  // without a return value.
  [[noreturn]] void fail(const std::string& problem) { throw InputError(source_, line_, problem); }

  // Held by reference, so the string must outlive the parser. Here parsers live only for one call
  // within ParseScenario, whose caller owns the string.
  const std::string& source_;
  int line_;
  std::vector<std::string> words_;
};

// Steps that only make sense in a DXE phase: BoardDxe runs after a cold, S4
// or S5 boot (an S3 resume goes back to the OS without one), once per boot.
class DxePhaseRule {
 public:
  // Must be called once for each step, in file order, as it both tests the step and remembers it.
  // After "boot cold", "dxe", "boot s4", an exit-boot-services step is refused, because the second
  // boot cleared inDxe_. exit-boot-services itself leaves inDxe_ set, so a virtual-address-switch
  // may follow it.
  void check(const sim::StepAction& action, const std::string& source, int line) {
    if (const auto* boot = std::get_if<sim::BootStep>(&action)) {
      booted_ = true;
      resumedFromS3_ = boot->bootMode == kS3Resume;
      inDxe_ = false;
      return;
    }
    if (std::holds_alternative<sim::DxeStartStep>(action)) {
      if (!booted_) throw InputError(source, line, "dxe needs a boot first");
      if (resumedFromS3_) throw InputError(source, line, "an S3 resume runs no DXE phase");
      if (inDxe_) throw InputError(source, line, "BoardDxe already started in this boot");
      inDxe_ = true;
      return;
    }
    const bool needsDxe = std::holds_alternative<sim::DxeInstallStep>(action) ||
                          std::holds_alternative<sim::VirtualAddressStep>(action) ||
                          std::holds_alternative<sim::ExitBootServicesStep>(action);
    if (needsDxe && !inDxe_) throw InputError(source, line, "this step needs a DXE phase (a dxe step) in this boot");
  }

 private:
  static constexpr uint32_t kS3Resume = 0x11;
  bool booted_ = false;
  bool resumedFromS3_ = false;
  bool inDxe_ = false;
};


// A board step names a path relative to the scenario's folder, or "default".
void ParseBoardStep(sim::Scenario& scenario, const std::vector<std::string>& words, const std::string& source,
                    int line) {
  if (words.size() != 2) throw InputError(source, line, "usage: board <file, relative to the scenario> | board default");
  if (scenario.board) {
    throw InputError(source, line, fmt::format("the board is named already at line {}", scenario.boardLine));
  }
  // Board lines add no step, so an empty list here proves that none came earlier.
  if (!scenario.steps.empty()) {
    throw InputError(source, line,
                     fmt::format("a board step comes before every other step (line {} is one)", scenario.steps[0].line));
  }
  const std::filesystem::path path(words[1]);
  // For the source "scen/a.txt", "../b.toml" becomes "b.toml". The path is only rewritten as text,
  // without a look at the disk. "default" is left alone because ScenarioBoard compares against
  // that exact word.
  scenario.board = words[1] == "default" || path.is_absolute()
                       ? words[1]
                       : (std::filesystem::path(source).parent_path() / path).lexically_normal().string();
  scenario.boardLine = line;
}

}  // namespace

// Reads the text line by line; source is used for error messages and as the base of a relative
// board path.
sim::Scenario ParseScenario(const std::string& text, const std::string& source) {
  sim::Scenario scenario;
  scenario.source = source;
  std::istringstream in(text);
  int lineNumber = 0;
  DxePhaseRule dxeRule;
  for (std::string line; std::getline(in, line);) {
    // Counted before anything is skipped, so blank and comment lines keep the numbers in errors
    // true to the file.
    ++lineNumber;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
      // Lines that hold only a comment and come before the first step form the description, joined
      // by single spaces. A board line doesn't end this, as it adds no step; comments behind a
      // step's words are dropped.
      if (scenario.steps.empty() && line.find_first_not_of(" \t") == hash) {
        // Skips further '#' and blanks, so "## Title" contributes "Title" and a bare "#" nothing.
        const size_t start = line.find_first_not_of(" \t#", hash);
        if (start != std::string::npos) {
          if (!scenario.description.empty()) scenario.description += ' ';
          scenario.description += line.substr(start);
        }
      }
      // Cuts at the first '#' wherever it stands, even inside a word.
      line.erase(hash);
    }
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    // A board description handed over as the scenario: its first line is a
    // key = value pair or a [table] header, never a step.
    if (scenario.steps.empty() && (words[0].starts_with("[") || (words.size() > 1 && words[1] == "=") ||
                                   words[0].find('=') != std::string::npos)) {
      // An expect line doesn't trigger this, even as the first step: its "=" comes later than the
      // second word.
      throw InputError(source, lineNumber,
                       "this looks like a board file (TOML), not a scenario: give a board with --board FILE");
    }
    if (words[0] == "board") {
      ParseBoardStep(scenario, words, source, lineNumber);
      continue;
    }
    sim::StepAction action = LineParser(source, lineNumber, std::move(words)).parse();
    // Checked before the step is stored, and before action is moved from.
    dxeRule.check(action, source, lineNumber);
    scenario.steps.push_back({std::move(action), lineNumber});
  }
  if (scenario.steps.empty()) throw InputError(source, 0, "the scenario has no steps");
  return scenario;
}

// A scenario that names no board and one that says "default" both get the built-in board. A named
// file is loaded only here, so its errors appear now and not while parsing.
sim::BoardSetup ScenarioBoard(const sim::Scenario& scenario) {
  if (!scenario.board || *scenario.board == "default") return DefaultBoard();
  return LoadBoardFile(*scenario.board);
}

// Checks the pad events against the number of GPIs of the board's PCH family. It takes the board
// as an argument because the one in use may not be the one the scenario names.
void CheckScenarioOnBoard(const sim::Scenario& scenario, const sim::BoardSetup& board) {
  const sim::PchFamily family = board.config.pchFamily;
  const auto check = [&](const sim::PadEventStep& pad, int line) {
    if (sim::PadOfGpi(family, pad.gpi)) return;
    uint64_t count = 0;
    // The groups are numbered through without gaps in this message: two groups of 24 pads would
    // give 48 and "0 to 47".
    for (const sim::GpioGroupLayout& g : sim::GpioLayout(family)) count += g.padCount;
    throw InputError(scenario.source, line,
                     fmt::format("GPI {} is out of range: the {} PCH of this board has GPIs 0 to {}", pad.gpi,
                                 sim::PchFamilyName(family), count - 1));
  };
  for (const sim::ScenarioStep& step : scenario.steps) {
    if (const auto* pad = std::get_if<sim::PadEventStep>(&step.action)) check(*pad, step.line);
    if (const auto* install = std::get_if<sim::InstallStep>(&step.action)) {
      // A pad event can also sit inside an install step, where the test above doesn't see it. The
      // error then carries the line of the install step.
      if (install->during) {
        if (const auto* pad = std::get_if<sim::PadEventStep>(&*install->during)) check(*pad, step.line);
      }
    }
  }
}

// Returns the names in table order, as accepted after "smm-start".
std::vector<std::string> SmmFaultNames() {
  std::vector<std::string> names;
  for (const SmmFault& f : kSmmFaults) names.emplace_back(f.name);
  return names;
}

}  // namespace boardsim
