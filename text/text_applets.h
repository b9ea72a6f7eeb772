// The handlers and help texts of the text tools, one pair per applet.
// Each applet file includes this header, so the compiler compares every
// definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdAwk(Args args);
int cmdBase64(Args args);
int cmdBracket(Args args);
int cmdCmp(Args args);
int cmdCut(Args args);
int cmdDiff(Args args);
int cmdEcho(Args args);
int cmdExpr(Args args);
int cmdGrep(Args args);
int cmdHead(Args args);
int cmdHexdump(Args args);
int cmdMd5sum(Args args);
int cmdOd(Args args);
int cmdPrintenv(Args args);
int cmdPrintf(Args args);
int cmdSed(Args args);
int cmdSeq(Args args);
int cmdSha1sum(Args args);
int cmdSha256sum(Args args);
int cmdSha512sum(Args args);
int cmdSort(Args args);
int cmdStrings(Args args);
int cmdTail(Args args);
int cmdTest(Args args);
int cmdTr(Args args);
int cmdUniq(Args args);
int cmdWc(Args args);

extern const char kAwkHelp[];
extern const char kBase64Help[];
extern const char kBracketHelp[];
extern const char kCmpHelp[];
extern const char kCutHelp[];
extern const char kDiffHelp[];
extern const char kEchoHelp[];
extern const char kExprHelp[];
extern const char kGrepHelp[];
extern const char kHeadHelp[];
extern const char kHexdumpHelp[];
extern const char kMd5sumHelp[];
extern const char kOdHelp[];
extern const char kPrintenvHelp[];
extern const char kPrintfHelp[];
extern const char kSedHelp[];
extern const char kSeqHelp[];
extern const char kSha1sumHelp[];
extern const char kSha256sumHelp[];
extern const char kSha512sumHelp[];
extern const char kSortHelp[];
extern const char kStringsHelp[];
extern const char kTailHelp[];
extern const char kTestHelp[];
extern const char kTrHelp[];
extern const char kUniqHelp[];
extern const char kWcHelp[];

}  // namespace kez
