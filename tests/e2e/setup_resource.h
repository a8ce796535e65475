// Resource id under which the archive stand-in carries the setup stand-in.
// Shared by archive_fixture.cpp and the generated resource script.
#pragma once
#define SETUP_PROGRAM_RESOURCE 101
