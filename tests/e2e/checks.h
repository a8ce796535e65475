// The last of the runner's three steps, check: what a row's run left
// behind, read once the launcher has ended, and what the row expects of it.
// What each outcome checks, and whether it shows a box, is one table
// (kOutcomeRules, checks.cpp).
#pragma once

#include <string>

#include "process_runner.h"
#include "scenario.h"

namespace e2e {

class Stage;

// What the run step hands over: the launcher's run and, where the row
// starts a second one, that one's, or why it could not be run.
struct Runs {
  ProgramRun first{};
  ProgramRun second{};
  std::string second_failure{};
};

// What an outcome needs made before the launcher starts, besides what the
// row names.
enum class OutcomeFixture {
  kNone,
  // The NSIS payload logs what ran, and where.
  kNsisLog,
  // What the setup holds stays held until the launcher has ended.
  kSetupHolds,
  // As kSetupHolds, and the setup's helper, which outlives the launcher, is
  // waited for once the launcher has ended.
  kHelperOutlives,
  // Windows of other programs that show the setup's folder are closed, as a
  // user would close them.
  kFolderWindowsClosed,
};

struct Observed;
using Checker = void (*)(const Observed&);

// One row of kOutcomeRules.
struct OutcomeRule {
  Outcome outcome;
  Checker check;
  // The launcher shows a box of its own (unattended: logs its text).
  bool shows_box = false;
  OutcomeFixture fixture = OutcomeFixture::kNone;
};

// The rule of `outcome`; throws std::invalid_argument for one without a
// rule.
const OutcomeRule& RuleFor(Outcome outcome);

// Checks everything that the stage's row expects of the runs, then takes out
// what the setup's leftovers kept from going.
void CheckRuns(const Stage& stage, const Runs& runs);

}  // namespace e2e
