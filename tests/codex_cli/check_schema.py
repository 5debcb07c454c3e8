#!/usr/bin/env python3
"""Checks recorded app-server traffic against the schema the CLI generates.

usage: check_schema.py SCHEMA_DIR RECORD_DIR
RECORD_DIR holds sent.<n> and received.<n>, the two directions of connection n.
Every request we sent is checked against its <Method>Params schema, every response the CLI
gave to one of them against <Method>Response, and turn/completed and item/completed
notifications against their schemas. Prints one line per problem; exits 1 when there is one.
"""
import json, os, sys
import jsonschema

schema_dir, record_dir = sys.argv[1:3]

def load(name):
    for sub in ("v2", "v1", ""):
        path = os.path.join(schema_dir, sub, name + ".json")
        if os.path.exists(path):
            return json.load(open(path))
    return None

def type_name(method):
    return "".join(p[:1].upper() + p[1:] for p in method.replace("/", " ").split())

def lines(path):
    return [json.loads(l) for l in open(path, encoding="utf-8") if l.strip()]

problems = []
def check(obj, name, what):
    schema = load(name)
    if schema is None:
        problems.append(f"no schema {name} for {what}")
        return
    for err in jsonschema.Draft7Validator(schema).iter_errors(obj):
        problems.append(f"{what}: {err.message} at {list(err.absolute_path)}")

checked = set()
for name in sorted(os.listdir(record_dir)):
    if not name.startswith("sent."):
        continue
    sent_log = os.path.join(record_dir, name)
    received_log = os.path.join(record_dir, "received." + name[len("sent."):])
    methods = {}
    for msg in lines(sent_log):
        if "jsonrpc" in msg:
            problems.append(f"we wrote a jsonrpc member: {msg}")
        method = msg.get("method")
        if method is None:
            continue
        if "id" in msg:
            methods[msg["id"]] = method
            check(msg.get("params"), type_name(method) + "Params", f"request {method}")
        checked.add(method)
    for msg in lines(received_log):
        if "id" in msg and "method" not in msg and msg["id"] in methods and "result" in msg:
            method = methods[msg["id"]]
            check(msg["result"], type_name(method) + "Response", f"response to {method}")
            checked.add(method + " response")
        elif msg.get("method") in ("turn/completed", "item/completed"):
            check(msg.get("params"), type_name(msg["method"]) + "Notification", msg["method"])
            checked.add(msg["method"])
            if msg["method"] == "turn/completed":
                items = msg["params"]["turn"].get("items") or []
                carried = any(i.get("type") == "agentMessage" for i in items)
                print("turn/completed carries agent messages:", "yes" if carried else "no")

# The members this client reads must exist where it reads them.
turn = load("TurnCompletedNotification")["definitions"]["Turn"]["properties"]
for member in ("id", "status", "completedAt", "error", "items"):
    if member not in turn:
        problems.append(f"Turn has no {member}")
ml = load("ModelListResponse")
if "nextCursor" not in ml["properties"]:
    problems.append("ModelListResponse has no nextCursor")

print("checked:", " ".join(sorted(checked)))
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
