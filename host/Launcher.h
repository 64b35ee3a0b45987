#pragma once
// `orva --launcher`: a host that loads what every phone needs once (the plug-in, Qt's platform plug-in,
// the font configuration), before any application object or thread exists, and then forks one phone
// per request from the tester, so the relocated libraries and that start-up heap are shared copy-on-write.
//
// Requests come on descriptor 3, a SOCK_SEQPACKET socket the tester holds the other end of; one
// datagram per phone (platform/LaunchRequest.h, served by platform::ServeLaunchRequests). Each phone is
// forked through a short-lived middle process, so it ends up the tester's own child (the tester is a child
// subreaper): the tester reaps it, signals it by pid and sees how it ended, exactly as a host it started
// itself. The launcher ends when the tester closes its end or dies.
#include <string>

namespace Host
{

// The phone's own start: everything main does for one phone, from its argv.
int RunPhone(int argc, char** argv);

// In a forked phone that has opened the plug-in itself: drops the launcher's reference, so the phone
// unloads it (and its objects end) where a host started by itself does. Does nothing otherwise.
void ReleasePreloadedPlugin();

// Serves requests on descriptor 3 until the tester goes, then ends the launcher. Never returns: in a
// forked phone, the phone's RunPhone ends the process.
[[noreturn]] void RunLauncher(const std::string& exeDir, const char* pluginFile, bool headless, int argc,
                              char** argv);

} // namespace Host
