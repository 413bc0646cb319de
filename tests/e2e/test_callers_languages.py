"""`callers` on code cut from real projects, one row per language and shape of call: each row lists
every call site grep finds for the target and asserts that `callers` finds them, or that the answer's
`note` says which calls it does not link.

The fixtures live in tests/fixtures/callers/<language>/.
"""
from pathlib import Path

import pytest

from callgraph_bridge import call, start_callgraph_bridge

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "callers"


def bare_name_note(language):
    return f"{language} calls by bare name are linked within their own file only: callers in other files may be missing"


def common_name_note(name):
    return (f"'{name}' is a common name: calls to it are linked only where a qualifier, an import or the receiver's "
            "type names this definition, and calls by bare name or on a receiver of unknown type are not linked")


def shared_name_note(name, others):
    return (f"'{name}' is also defined as {others}: calls to it that no type or qualifier decides between the "
            "definitions are not linked")


def inherited_note(language):
    return (f"{language} methods called by bare name from a subclass in another file are not linked: such callers may "
            "be missing")


# (fixture, target file, symbol, {caller file: [(caller symbol, line), ...]}, note)
CASES = [
    # `$self->method(...)` across packages, and the package-qualified `Carp::croak(...)`.
    pytest.param("perl", "lib/TAP/Object.pm", "_croak",
                 {"lib/TAP/Base.pm": [("TAP::Base::callback", 29), ("TAP::Base::callback", 32)],
                  "lib/TAP/Object.pm": [("TAP::Object::_construct", 35), ("TAP::Object::_construct", 41)]},
                 None, id="perl-arrow-method"),
    # `use crate::utils;` then `utils::f()` in a nested module, a sibling module and the crate root's
    # neighbour; `crate::` paths resolve from where they are written.
    pytest.param("rust", "src/utils.rs", "sleep_until",
                 {"src/flavors/never.rs": [("Channel<T>::recv", 31)],
                  "src/select.rs": [("run_select", 13), ("run_select", 17)]},
                 None, id="rust-use-module-nested"),
    pytest.param("rust", "src/utils.rs", "convert_timeout_to_deadline",
                 {"src/channel.rs": [("recv_timeout", 20)], "src/flavors/at.rs": [("Channel::new_timeout", 35)]},
                 None, id="rust-use-module-crate-root"),
    # `new` is on the common-name list: linked through the path that names its type.
    pytest.param("rust", "src/flavors/never.rs", "new",
                 {"src/channel.rs": [("never", 15)]},
                 common_name_note("new"), id="rust-common-name-new"),
    pytest.param("rust", "src/flavors/at.rs", "Channel::new_deadline",
                 {"src/flavors/at.rs": [("Channel::new_timeout", 35)]},
                 None, id="rust-self-path"),
    # Out-of-class method definitions inside a namespace, called as `Tree::UnwrapTree(...)`.
    # A base class's method called by bare name from a subclass in another file.
    pytest.param("cpp", "src/counter.cc", "Count", {}, bare_name_note("Cpp"), id="cpp-inherited-bare-name"),
    pytest.param("cpp", "src/tree.cc", "UnwrapTree",
                 {"src/node.cc": [("node_tree_sitter::node_methods::ToString", 20),
                                  ("node_tree_sitter::node_methods::FirstNamedChildForIndex", 34),
                                  ("node_tree_sitter::node_methods::FirstChildForIndex", 47)],
                  "src/tree.cc": [("Tree::GetChangedRanges", 25)]},
                 bare_name_note("Cpp"), id="cpp-namespace-out-of-class"),
    # Methods inherited from a base class in another file, called by bare name: the base class named
    # by an import, by the same package, by a class of the caller's own file (NonfairSync extends
    # Sync extends AbstractQueuedSynchronizer), through a header spread over lines, and two levels up
    # (AbstractQueuedSynchronizer extends AbstractOwnableSynchronizer). ForkJoinWorkerThread's
    # getState() is Thread's, a class outside the project, and is not linked.
    pytest.param("java", "java/util/concurrent/locks/AbstractQueuedSynchronizer.java", "compareAndSetState",
                 {"java/util/concurrent/CountDownLatch.java": [("CountDownLatch::Sync::tryReleaseShared", 14)],
                  "java/util/concurrent/ThreadPoolExecutor.java": [("ThreadPoolExecutor::Worker::tryAcquire", 21)],
                  "java/util/concurrent/locks/ReentrantLock.java": [("ReentrantLock::Sync::tryLock", 12),
                                                                    ("ReentrantLock::NonfairSync::initialTryLock", 27),
                                                                    ("ReentrantLock::NonfairSync::tryAcquire", 38)]},
                 None, id="java-inherited-bare-name"),
    pytest.param("java", "java/util/concurrent/locks/AbstractQueuedSynchronizer.java", "getState",
                 {"java/util/concurrent/CountDownLatch.java": [("CountDownLatch::Sync::tryReleaseShared", 10)],
                  "java/util/concurrent/ThreadPoolExecutor.java": [("ThreadPoolExecutor::Worker::isHeldExclusively", 17)],
                  "java/util/concurrent/locks/ReentrantLock.java": [("ReentrantLock::Sync::tryLock", 10),
                                                                    ("ReentrantLock::NonfairSync::tryAcquire", 38)]},
                 None, id="java-inherited-not-from-outside-base"),
    pytest.param("java", "java/util/concurrent/locks/AbstractOwnableSynchronizer.java", "setExclusiveOwnerThread",
                 {"java/util/concurrent/ThreadPoolExecutor.java": [("ThreadPoolExecutor::Worker::tryAcquire", 22)],
                  "java/util/concurrent/locks/ReentrantLock.java": [("ReentrantLock::Sync::tryLock", 13),
                                                                    ("ReentrantLock::NonfairSync::initialTryLock", 28),
                                                                    ("ReentrantLock::NonfairSync::tryAcquire", 39)]},
                 None, id="java-inherited-two-levels-up"),
    # `this.m()` and `super.m()` through the class and its supertypes.
    pytest.param("java", "java/util/concurrent/locks/AbstractOwnableSynchronizer.java", "getExclusiveOwnerThread",
                 {"java/util/concurrent/locks/ReentrantLock.java": [("ReentrantLock::NonfairSync::isHeldExclusively", 46)]},
                 None, id="java-inherited-this"),
    pytest.param("java", "java/util/concurrent/ThreadPoolExecutor.java", "getQueue",
                 {"java/util/concurrent/ScheduledThreadPoolExecutor.java": [("ScheduledThreadPoolExecutor::getQueue", 11)]},
                 None, id="java-inherited-super"),
    # A local aliasing a module's function.
    pytest.param("lua", "pl/utils.lua", "assert_string",
                 {"pl/dir.lua": [("dir::fnmatch", 11), ("dir::fnmatch", 12), ("dir::filter", 18)],
                  "pl/path.lua": [("path::isdir", 12), ("path::isfile", 19)]},
                 None, id="lua-local-alias"),
    # One name, two libraries: the qualifier decides; `low.average(high)` (through `using Math for
    # uint256`) names neither, so the answers name the other definition.
    pytest.param("solidity", "contracts/utils/math/Math.sol", "average",
                 {"contracts/utils/Checkpoints.sol": [("Checkpoints::_upperBinaryLookup", 10),
                                                      ("Checkpoints::_lowerBinaryLookup", 18)]},
                 shared_name_note("average", "SignedMath::average (contracts/utils/math/SignedMath.sol)"),
                 id="solidity-shared-name-by-qualifier"),
    pytest.param("solidity", "contracts/utils/math/SignedMath.sol", "average",
                 {"contracts/utils/Checkpoints.sol": [("Checkpoints::_signedMiddle", 23)]},
                 shared_name_note("average", "Math::average (contracts/utils/math/Math.sol)"),
                 id="solidity-shared-name-other-qualifier"),
    pytest.param("solidity", "contracts/utils/math/Math.sol", "min",
                 {"contracts/utils/Checkpoints.sol": [("Checkpoints::_lowerBinaryLookup", 17)]},
                 common_name_note("min"), id="solidity-common-name"),
    # Calls in locals' initialisers belong to their functions; `from` through its type.
    pytest.param("swift", "Sources/Parser.swift", "conv",
                 {"Sources/Use.swift": [("first", 2), ("second", 8), ("third", 13)]},
                 inherited_note("Swift"), id="swift-local-initialiser"),
    pytest.param("swift", "Sources/Parser.swift", "from",
                 {"Sources/Use.swift": [("first", 3), ("fourth", 17)]},
                 inherited_note("Swift") + "; " + common_name_note("from"), id="swift-common-name"),
    pytest.param("kotlin", "src/K.kt", "legacyConvertToJSValue",
                 {"src/Use.kt": [("first", 4), ("second", 9), ("Holder::third", 15)]},
                 None, id="kotlin-local-initialiser"),
    pytest.param("kotlin", "src/K.kt", "from",
                 {"src/Use.kt": [("first", 4)]},
                 common_name_note("from"), id="kotlin-common-name"),
    # Kotlin: the superclass after the primary constructor, an interface's default method, `super.`
    # and `this.`.
    pytest.param("kotlin", "src/channels/AbstractSendChannel.kt", "offerInternal",
                 {"src/channels/AbstractChannel.kt": [("AbstractChannel::receiveOrSend", 7),
                                                      ("AbstractChannel::onClosedIdempotent", 14)]},
                 None, id="kotlin-inherited-bare-name-and-this"),
    pytest.param("kotlin", "src/channels/AbstractSendChannel.kt", "trySend",
                 {"src/channels/AbstractChannel.kt": [("AbstractChannel::receiveOrSend", 8)]},
                 None, id="kotlin-inherited-interface-default"),
    pytest.param("kotlin", "src/channels/AbstractSendChannel.kt", "onClosedIdempotent",
                 {"src/channels/AbstractChannel.kt": [("AbstractChannel::onClosedIdempotent", 13)]},
                 None, id="kotlin-inherited-super"),
    pytest.param("scala", "src/OParser.scala", "sequence",
                 {"src/Use.scala": [("Use::first", 5), ("Use::second", 10)]},
                 inherited_note("Scala"), id="scala-local-initialiser"),
    pytest.param("zig", "src/parse.zig", "parseValue",
                 {"src/main.zig": [("first", 5), ("second", 10)]},
                 bare_name_note("Zig"), id="zig-local-initialiser"),
]


@pytest.fixture(scope="module")
def projects(tmp_path_factory):
    """One bridge per fixture, started when a row first needs it."""
    started = {}

    def project(name):
        if name not in started:
            root = FIXTURES / name
            files = {str(p.relative_to(root)): p.read_text() for p in sorted(root.rglob("*")) if p.is_file()}
            started[name] = start_callgraph_bridge(tmp_path_factory.mktemp(name), files)[0]
        return started[name]

    yield project
    for b in started.values():
        b.kill()


@pytest.mark.parametrize("fixture, file, symbol, sites, note", CASES)
def test_callers_finds_the_call_sites_or_says_which_it_does_not_link(projects, fixture, file, symbol, sites, note):
    r = call(projects(fixture), "callers", file=file, symbol=symbol)
    assert r["success"] is True, r
    found = {g["file"]: sorted((s["symbol"], s["line"]) for s in g["callers"]) for g in r["callers"]}
    assert found == {f: sorted(s) for f, s in sites.items()}
    assert r.get("note") == note


def test_a_perl_call_tree_lists_the_subs_own_calls_only(projects):
    # callback (lines 24-39) calls $self->_croak twice, then the built-ins keys, exists and push
    # (unresolved leaves); its hash subscripts ($self->{ok_callbacks}, $self->{code_for}) call
    # nothing, and no entry comes from another sub.
    r = call(projects("perl"), "call_tree", file="lib/TAP/Base.pm", symbol="callback", depth=1)
    assert r["success"] is True, r
    assert [(c["name"], c["file"], c["line"], c["resolved"]) for c in r["children"]] == [
        ("TAP::Object::_croak", "lib/TAP/Object.pm", 18, True), ("TAP::Object::_croak", "lib/TAP/Object.pm", 18, True),
        ("keys", "lib/TAP/Base.pm", 33, False), ("exists", "lib/TAP/Base.pm", 34, False),
        ("push", "lib/TAP/Base.pm", 36, False)]


# A local named like a function of its file is no symbol: the calls reach the function.
@pytest.mark.parametrize("fixture, file, sites", [("kotlin", "src/Limits.kt", [("check", 11), ("clamp", 6)]),
                                                  ("swift", "Sources/Limits.swift", [("check", 11)])])
def test_a_call_reaches_the_function_not_a_local_of_its_name(projects, fixture, file, sites):
    r = call(projects(fixture), "call_tree", file=file, symbol="check", depth=1)
    assert r["success"] is True, r
    assert [(c["name"], c["file"], c["line"], c["resolved"]) for c in r["children"]] == [("limit", file, 1, True)]
    r = call(projects(fixture), "callers", file=file, symbol="limit")
    assert r["success"] is True, r
    assert [(g["file"], sorted((s["symbol"], s["line"]) for s in g["callers"])) for g in r["callers"]] == [
        (file, sites)]
