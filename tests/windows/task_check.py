#!/usr/bin/env python3
"""kov-task.xml, the Task Scheduler definition in the Windows zip: well-formed, with the shape
the Task Scheduler's schema gives a task (the namespace, version 1.2, its five parts), started
at start-up and at logon, with no console (a Password logon: the task runs whether or not the
user is logged on), with no time limit, one instance, started again after a failure, running
kov.exe with -C and --log; each value within the constraints of the schema's type for it
(written here from the schema's documentation). With a Wine (KOV_WINE), Wine's schtasks.exe must take it with
/create /xml and refuse a broken copy.

    task_check.py kov-task.xml

Windows itself is not asked: whether its Task Scheduler registers the task, and runs and
restarts it as said, is checked only on Windows."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def text(root, path):
    element = root.find("/".join(NS + part for part in path.split("/")))
    return None if element is None else (element.text or "").strip()


path = sys.argv[1]
data = open(path, "rb").read()
check(data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'),
      "does not declare itself UTF-8 XML")
root = ET.fromstring(data)
check(root.tag == NS + "Task", "the root is %s, not a task" % root.tag)
check(root.get("version") == "1.2", "task version %s" % root.get("version"))
check([child.tag for child in root] ==
      [NS + part for part in ("RegistrationInfo", "Triggers", "Principals", "Settings", "Actions")],
      "the task's parts: %s" % [child.tag.replace(NS, "") for child in root])
check(text(root, "Triggers/BootTrigger/Enabled") == "true", "not started at start-up")
check(text(root, "Triggers/LogonTrigger/Enabled") == "true", "not started at logon")
check(text(root, "Principals/Principal/LogonType") == "Password",
      "the logon type is not Password (a task that runs without a console)")
check(text(root, "Principals/Principal/RunLevel") == "LeastPrivilege", "not least privilege")
check(text(root, "Settings/ExecutionTimeLimit") == "PT0S", "a time limit ends the runner")
check(text(root, "Settings/MultipleInstancesPolicy") == "IgnoreNew", "more than one runner")
check(text(root, "Settings/RestartOnFailure/Interval") == "PT1M" and
      int(text(root, "Settings/RestartOnFailure/Count") or 0) > 0, "not restarted on failure")
check(text(root, "Settings/DisallowStartIfOnBatteries") == "false" and
      text(root, "Settings/StopIfGoingOnBatteries") == "false", "stopped on batteries")
principal = root.find(NS + "Principals/" + NS + "Principal")
actions = root.find(NS + "Actions")
check(principal is not None and actions is not None and
      actions.get("Context") == principal.get("id"), "the action does not run as the principal")
command = text(root, "Actions/Exec/Command") or ""
arguments = (text(root, "Actions/Exec/Arguments") or "").split()
check(command.strip('"').lower().endswith("\\kov.exe"), "the command is %r" % command)
check("-C" in arguments and "--log" in arguments, "the arguments are %r" % arguments)

# The constraints of the Task Scheduler schema's types (as its documentation gives them; the
# schema file itself is not at hand here) on the values this definition sets: a value outside
# them may make Windows refuse the import, and Wine's schtasks does not check them.
DURATION = re.compile(r"P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?")


def seconds_of(duration):
    m = DURATION.fullmatch(duration or "")
    if m is None or duration in ("P", "PT") or duration.endswith("T"):
        return None
    d, h, mi, se = (int(g or 0) for g in m.groups())
    return ((d * 24 + h) * 60 + mi) * 60 + se


def integer_in(low, high):
    return lambda v: v is not None and re.fullmatch(r"[+-]?\d+", v) is not None and \
        low <= int(v) <= high


def one_of(*values):
    return lambda v: v in values


def duration_in(low, high):
    return lambda v: seconds_of(v) is not None and low <= seconds_of(v) <= high


boolean = one_of("true", "false", "1", "0")
SCHEMA_TYPES = {
    "Triggers/BootTrigger/Enabled": boolean,
    "Triggers/LogonTrigger/Enabled": boolean,
    "Principals/Principal/LogonType": one_of("S4U", "Password", "InteractiveToken"),
    "Principals/Principal/RunLevel": one_of("LeastPrivilege", "HighestAvailable"),
    "Settings/MultipleInstancesPolicy": one_of("Parallel", "Queue", "IgnoreNew", "StopExisting"),
    "Settings/DisallowStartIfOnBatteries": boolean,
    "Settings/StopIfGoingOnBatteries": boolean,
    "Settings/AllowHardTerminate": boolean,
    "Settings/StartWhenAvailable": boolean,
    "Settings/RunOnlyIfNetworkAvailable": boolean,
    "Settings/IdleSettings/StopOnIdleEnd": boolean,
    "Settings/IdleSettings/RestartOnIdle": boolean,
    "Settings/AllowStartOnDemand": boolean,
    "Settings/Enabled": boolean,
    "Settings/Hidden": boolean,
    "Settings/RunOnlyIfIdle": boolean,
    "Settings/WakeToRun": boolean,
    # xs:duration; PT0S: no limit.
    "Settings/ExecutionTimeLimit": lambda v: seconds_of(v) is not None,
    # priorityType: 0 to 10.
    "Settings/Priority": integer_in(0, 10),
    # restartType: Interval a duration from one minute to 31 days, Count an unsignedByte of at
    # least 1.
    "Settings/RestartOnFailure/Interval": duration_in(60, 31 * 86400),
    "Settings/RestartOnFailure/Count": integer_in(1, 255),
}


def schema_problems(tree):
    return ["%s is %r, outside its schema type" % (where, text(tree, where))
            for where, valid in SCHEMA_TYPES.items() if not valid(text(tree, where))]


for problem in schema_problems(root):
    check(False, problem)
# The check refuses values outside the types, so it is not void.
for where, bad in (("Count", b"999"), ("Count", b"0"), ("Priority", b"11"),
                   ("Interval", b"PT30S"), ("MultipleInstancesPolicy", b"Sometimes")):
    start, end = b"<" + where.encode() + b">", b"</" + where.encode() + b">"
    at = data.index(start) + len(start)
    copy = data[:at] + bad + data[data.index(end, at):]
    check(schema_problems(ET.fromstring(copy)), "the schema check takes %s %s" % (where, bad))

wine = os.environ.get("KOV_WINE")
if wine:
    env = dict(os.environ, WINEDEBUG="-all")
    scratch = tempfile.mkdtemp()
    try:
        broken = os.path.join(scratch, "broken.xml")
        # Not cut short: Wine 8's schtasks loops on a file that ends inside an element.
        open(broken, "wb").write(data.replace(b"</Settings>", b"</Setting>"))
        good = os.path.join(scratch, "kov-task.xml")
        shutil.copy(path, good)
        name = "KORVALENTH-check-%d" % os.getpid()
        done = subprocess.run([wine, "schtasks", "/create", "/xml", good, "/tn", name],
                              env=env, capture_output=True, timeout=60)
        check(done.returncode == 0, "Wine's schtasks refuses it: %r" % done.stdout)
        subprocess.run([wine, "schtasks", "/delete", "/tn", name, "/f"], env=env,
                       capture_output=True, timeout=60)
        done = subprocess.run([wine, "schtasks", "/create", "/xml", broken, "/tn", name + "-x"],
                              env=env, capture_output=True, timeout=60)
        check(done.returncode != 0, "Wine's schtasks takes a broken file too: the check is void")
        subprocess.run([wine, "schtasks", "/delete", "/tn", name + "-x", "/f"], env=env,
                       capture_output=True, timeout=60)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("kov-task.xml: a task of the scheduler's shape%s" %
      (", taken by Wine's schtasks" if wine else ""))
