#include "compress/filters/builtin_filters.h"

namespace qor::compress {

// Byte for byte what list_filters shows: keep the layout (one blank line between tables, literal
// strings for patterns, and the odd spacing some pattern lists carry) when editing.
const std::array<BuiltinFilter, 22> kBuiltinFilters = {{
    {"make", R"qor([filter]
matches = ["make", "gmake"]
description = "Compact GNU make output; short-circuit silent success."

[strip]
patterns = [
  '^make\[\d+\]: Entering directory',
  '^make\[\d+\]: Leaving directory',
  '^make: Entering directory',
  '^make: Leaving directory',
  '^make\[\d+\]: Nothing to be done',
  '^make: Nothing to be done',
]

[truncate]
line_max = 500

[cap]
max_lines = 80
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "make: ok"
)qor"},
    {"ls", R"qor([filter]
matches = ["ls"]
description = "Compact ls listings; cap long directory output."

[truncate]
line_max = 300

[cap]
max_lines = 100
keep = "tail"
)qor"},
    {"tree", R"qor([filter]
matches = ["tree"]
description = "Compact tree output; keep top-level structure."

[truncate]
line_max = 300

[cap]
max_lines = 80
keep = "head"
)qor"},
    {"df", R"qor([filter]
matches = ["df"]
description = "Compact disk-free tables."

[truncate]
line_max = 200

[cap]
max_lines = 50
keep = "tail"
)qor"},
    {"du", R"qor([filter]
matches = ["du"]
description = "Compact disk-usage listings."

[truncate]
line_max = 250

[cap]
max_lines = 60
keep = "tail"
)qor"},
    {"find", R"qor([filter]
matches = ["find"]
description = "Compact find path output; report empty matches."

[truncate]
line_max = 400

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "find: no matches"
)qor"},
    {"wc", R"qor([filter]
matches = ["wc"]
description = "Compact wc output; keep trailing totals."

[cap]
max_lines = 50
keep = "tail"
)qor"},
    {"gradle", R"qor([filter]
matches = ["gradle", "gradlew"]
description = "Compact Gradle output; strip daemon and download chatter."

[strip]
patterns = [
  '^Downloading',
  '^Download ',
  'Daemon process',
  '^Picked up _JAVA_OPTIONS',
  '^> Configure project',
  '^> Configure root project',
  '^Welcome to Gradle',
  '^BUILD SUCCESSFUL.*%$',
]

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "gradle: ok"
)qor"},
    {"xcodebuild", R"qor([filter]
matches = ["xcodebuild"]
description = "Compact xcodebuild output; strip routine build steps."

[strip]
patterns = [
  '^Build settings', '^=== ', '^\s+CompileC', '^\s+CompileSwift', '^\s+Ld', '^\s+CodeSign', '^\s+Touch', '^\s+ProcessInfoPlistFile', '^\s+CreateBuildDirectory', '^\s+MkDir', '^\s+Validate', '^\s+CopySwiftLibs', '^\s+RegisterExecutionPolicyException', '^\s+SetMode', '^\s+SetOwnerAndGroup', '^\s+CompileMaterials', '^\s+ProcessProductPackaging', '^\s+RegisterWithLaunchServices', '^\s+CompileXIB', '^\s+ProcessPCH', '^\s+WriteAuxiliaryFile',
]

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "xcodebuild: ok"
)qor"},
    {"terraform", R"qor([filter]
matches = ["terraform"]
description = "Compact Terraform output; preserve plan/apply signals."

[strip]
patterns = [
  '^Refreshing state',
  '^Initializing',
  '^Downloading',
  '^[a-zA-Z_]+\.[a-zA-Z_]+: Refreshing state',
  '^- ',
  '^Provider registry',
  '^Terraform has been successfully initialized',
  '^\s*-+\s*$',
  '^\s*$',
]

[cap]
max_lines = 120
keep = "tail"

[shortcircuit]
when = '\A(?:[^\n]*: (?:Refreshing state\.\.\.|Reading\.\.\.|Read complete after )[^\n]*\n)*No changes\.[^\n]*(?:\n(?:Terraform has compared|and found no differences)[^\n]*)*\n?\z'
replacement = "terraform: no changes"
)qor"},
    {"helm", R"qor([filter]
matches = ["helm"]
description = "Compact Helm output; cap long status or template output."

[cap]
max_lines = 150
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "helm: ok"
)qor"},
    {"docker", R"qor([filter]
matches = ["docker"]
description = "Compact Docker output; strip BuildKit progress chatter."

[strip]
patterns = [
  '^#\d+ DONE', '^#\d+ CACHED', '^#\d+ \[', '^#\d+ writing image', '^#\d+ DONE \d', '^#\d+ resolve ', '^#\d+ extracting', '^#\d+ sha256:', '^#\d+ naming', '^#\d+ exporting', '^#\d+ transferring', '^Step \d+/\d+ : ', '^ ---> ', '^Removing intermediate container',
]

[truncate]
line_max = 300

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "docker: ok"
)qor"},
    {"kubectl", R"qor([filter]
matches = ["kubectl"]
description = "Compact kubectl output; cap wide tables."

[truncate]
line_max = 300

[cap]
max_lines = 80
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "kubectl: no resources found"
)qor"},
    {"gh", R"qor([filter]
matches = ["gh"]
description = "Compact GitHub CLI output; cap long lists."

[truncate]
line_max = 400

[cap]
max_lines = 80
keep = "tail"
)qor"},
    {"ansible-playbook", R"qor([filter]
matches = ["ansible-playbook"]
description = "Compact ansible-playbook output; strip successful task chatter."

[strip]
patterns = [
  '^PLAY \[',
  '^TASK \[',
  '^META: ',
  '^ok: ',
  '^skipping: ',
  '^changed: \[.*\] => \(item=',
  '^changed: ',
]

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\A\s*\z'
replacement = "ansible-playbook: ok"
)qor"},
    {"aws", R"qor([filter]
matches = ["aws"]
description = "Compact AWS CLI output with conservative truncation for large JSON/table results."

[strip]
patterns = [
  '^Initializing AWS CLI .*$'
]

[truncate]
line_max = 500

[cap]
max_lines = 200
keep = "middle"
)qor"},
    {"curl", R"qor([filter]
matches = ["curl"]
description = "Compact curl output; strip progress meter and verbose connection decoration."

[strip]
patterns = [
  '%\s+\|\s+Total\s+%',
  '^\s*%\s+Total\s+%.*$',
  '^\* Connected to .*$' ,
  '^\* Trying .*$' ,
  '^\* TLS.*$' ,
  '^\* SSL connection.*$' ,
  '^\* using HTTP.*$'
]

[truncate]
line_max = 1000
)qor"},
    {"deno", R"qor([filter]
matches = ["deno"]
description = "Compact Deno output; strip download/watch noise and summarize clean checks."

[strip]
patterns = [
  '^Download https?://.*$',
  '^Watcher Process started\.$',
  '^Watcher File change detected! Restarting!$',
]

[truncate]
line_max = 240

[cap]
max_lines = 150
keep = "middle"

[shortcircuit]
when = '^Check file://.* OK$'
replacement = "deno check: ok"
)qor"},
    {"pip", R"qor([filter]
matches = ["pip", "pip3"]
description = "Compact pip install output; preserve summaries, warnings, and errors."

[strip]
patterns = [
  '^Looking in indexes: .*$' ,
  '^Collecting\s+\S+.*$',
  '^\s+Downloading\s+.*$',
  '^\s*\[[= >.-]+\]\s+\S+/\S+.*$',
]

[truncate]
line_max = 240

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\ARequirement already satisfied: .*?(\nRequirement already satisfied: .*?)*\z'
replacement = "pip: already satisfied"
)qor"},
    {"psql", R"qor([filter]
matches = ["psql"]
description = "Compact psql output; remove ASCII table borders and summarize empty results."

[strip]
patterns = [
  '^\+-[-+]+\+$'
]

[truncate]
line_max = 240

[cap]
max_lines = 200
keep = "middle"

[shortcircuit]
when = '\A\(0 rows\)\z'
replacement = "psql: (0 rows)"
)qor"},
    {"uv", R"qor([filter]
matches = ["uv"]
description = "Compact uv output; strip progress decoration and summarize clean audits."

[strip]
patterns = [
  '^[■▢▤].*$',
  '^\s*[■▢▤].*$',
  '^Downloading\s+.*$',
]

[truncate]
line_max = 240

[cap]
max_lines = 100
keep = "tail"

[shortcircuit]
when = '\AAudited (\d+) packages\z'
replacement = "uv: audited packages"
)qor"},
    {"wget", R"qor([filter]
matches = ["wget"]
description = "Compact wget output; strip progress and connection decoration."

[strip]
patterns = [
  '^\s*\[\s*[<=>. ]+\].*$',
  'K/s\s+eta',
  '^Resolving .+\.\.\..*$',
  '^Connecting to .+\.\.\..*$',
  '^HTTP request sent, awaiting response\.\.\..*$'
]

[truncate]
line_max = 240

[cap]
max_lines = 50
keep = "tail"

[shortcircuit]
when = '\A(?:(?:--[^\n]*--  [^\n]*|Location: [^\n]*|Reusing existing connection[^\n]*|Length: [^\n]*|Saving to: [^\n]*|[ \t]*\d+K[ .]*\d+%[^\n]*|[^\n]* saved \[\d+/\d+\]|FINISHED --[^\n]*|Total wall clock time: [^\n]*|Downloaded: [^\n]*|[ \t]*)\n)*[^\n]* saved \[\d+/\d+\](?:\n(?:--[^\n]*--  [^\n]*|Location: [^\n]*|Reusing existing connection[^\n]*|Length: [^\n]*|Saving to: [^\n]*|[ \t]*\d+K[ .]*\d+%[^\n]*|[^\n]* saved \[\d+/\d+\]|FINISHED --[^\n]*|Total wall clock time: [^\n]*|Downloaded: [^\n]*|[ \t]*))*\z'
replacement = "wget: downloaded"
)qor"},
}};

}  // namespace qor::compress
