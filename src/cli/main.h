#pragma once

namespace vellicor::cli {

// Main runs the vellicor command line and returns the process exit status.
int Main(int argc, char** argv);

}  // namespace vellicor::cli
