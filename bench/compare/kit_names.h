// The shared test kit's names that the benchmark uses unqualified.
#pragma once

#include "answer.h"
#include "md5_api.h"
#include "process_run.h"
#include "share_tree.h"

namespace bench {

using testkit::Answer;
using testkit::Clock;
using testkit::Environment;
using testkit::Launch;
using testkit::Md5Api;
using testkit::ParseEnvelope;
using testkit::ProcessRun;
using testkit::Run;
using testkit::SecondsBetween;
using testkit::ShareTree;

}  // namespace bench
