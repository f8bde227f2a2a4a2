#!/usr/bin/env python3
"""Checks that deploy/prometheus and deploy/grafana hold together: every alert of q7-alerts.yml
has a runbook_url whose section RUNBOOK.md has (and every section there an alert); the example
Alertmanager configuration names only alerts and labels that the rules give, passes amtool's
check, and routes each alert by its severity; the dashboard's panels each ask the data source
of its variable, with queries of their own. (The queries' answers are checked against a real
Prometheus in tests/prometheus/test_prometheus.cpp.)

Usage: check_deploy.py PROMETHEUS_DIR [AMTOOL]   (without AMTOOL the amtool checks are skipped)
"""
import json
import re
import subprocess
import sys
import unittest

import yaml

DIR = sys.argv[1] if len(sys.argv) > 1 else "."
AMTOOL = sys.argv[2] if len(sys.argv) > 2 else ""
CONFIG = DIR + "/alertmanager.example.yml"
DASHBOARD = DIR + "/../grafana/q7-control-units.json"


def alerts():
    with open(DIR + "/q7-alerts.yml", encoding="utf-8") as f:
        groups = yaml.safe_load(f)["groups"]
    return [r for g in groups for r in g["rules"] if "alert" in r]


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, spaces to hyphens, other
    punctuation dropped."""
    text = heading.strip().lower()
    return re.sub(r"[^a-z0-9 _-]", "", text).replace(" ", "-")


def runbook_sections():
    with open(DIR + "/RUNBOOK.md", encoding="utf-8") as f:
        return {anchor(line[3:]) for line in f if line.startswith("## ")}


def route(labels):
    out = subprocess.run([AMTOOL, "config", "routes", "test", "--config.file=" + CONFIG]
                         + [f"{k}={v}" for k, v in labels.items()],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


class RunbookTest(unittest.TestCase):
    def test_each_alert_links_its_own_section_and_each_section_has_an_alert(self):
        sections = runbook_sections()
        linked = set()
        for rule in alerts():
            url = rule["annotations"].get("runbook_url", "")
            with self.subTest(alert=rule["alert"]):
                self.assertEqual(url, "RUNBOOK.md#" + rule["alert"].lower())
                self.assertIn(url.split("#", 1)[1], sections)
                linked.add(url.split("#", 1)[1])
        self.assertEqual(sections, linked)


class AlertmanagerTest(unittest.TestCase):
    def test_inhibitions_name_alerts_and_labels_the_rules_give(self):
        with open(CONFIG, encoding="utf-8") as f:
            config = yaml.safe_load(f)
        rules = {r["alert"]: r for r in alerts()}
        # Every alert carries these; the run alerts also carry program.
        given = {"instance", "job", "severity"}
        for inhibit in config["inhibit_rules"]:
            with self.subTest(inhibit=inhibit):
                for side in ("source_matchers", "target_matchers"):
                    matchers = [re.fullmatch(r'(\w+)(=~|!=|=)"(.*)"', m).groups()
                                for m in inhibit[side]]
                    matched = set(rules)
                    for name, op, value in matchers:
                        if name == "alertname":
                            matched = {a for a in matched
                                       if (re.fullmatch(value, a) is not None) == (op != "!=")}
                    self.assertTrue(matched, inhibit[side])
                    for name, _, _ in matchers:
                        if name == "program":
                            # Only the run alerts keep the program label of their series.
                            for a in matched:
                                expr = rules[a]["expr"]
                                self.assertTrue("q7_run_" in expr and " by " not in expr, a)
                self.assertTrue(set(inhibit["equal"]) <= given, inhibit["equal"])

    @unittest.skipUnless(AMTOOL, "amtool (Debian's prometheus-alertmanager) not found")
    def test_amtool_accepts_the_configuration(self):
        subprocess.run([AMTOOL, "check-config", CONFIG], capture_output=True, check=True)

    @unittest.skipUnless(AMTOOL, "amtool (Debian's prometheus-alertmanager) not found")
    def test_each_alert_goes_to_the_receiver_of_its_severity(self):
        receivers = {"warning": "farm-operators", "info": "farm-tickets"}
        for rule in alerts():
            with self.subTest(alert=rule["alert"]):
                labels = {"alertname": rule["alert"], "instance": "unit-a:9100", "job": "node"}
                labels.update(rule["labels"])
                self.assertEqual(route(labels), receivers[rule["labels"]["severity"]])
        # Another team's alert keeps the farm's default.
        self.assertEqual(route({"alertname": "NodeFilesystemFull", "severity": "warning"}),
                         "farm-default")


class DashboardTest(unittest.TestCase):
    def test_each_panel_asks_the_chosen_data_source_its_own_queries(self):
        with open(DASHBOARD, encoding="utf-8") as f:
            dashboard = json.load(f)
        variables = {v["name"]: v for v in dashboard["templating"]["list"]}
        self.assertEqual(variables["datasource"]["type"], "datasource")
        self.assertEqual(variables["datasource"]["query"], "prometheus")
        panels = dashboard["panels"]
        self.assertEqual(len({p["id"] for p in panels}), len(panels), "panel ids repeat")
        self.assertEqual(len({p["title"] for p in panels}), len(panels), "panel titles repeat")
        for panel in panels:
            with self.subTest(panel=panel["title"]):
                self.assertTrue(set(panel["gridPos"]) >= {"h", "w", "x", "y"})
                self.assertLessEqual(panel["gridPos"]["x"] + panel["gridPos"]["w"], 24)
                refs = [t["refId"] for t in panel["targets"]]
                self.assertEqual(len(set(refs)), len(refs), "refIds repeat")
                for t in panel["targets"]:
                    self.assertEqual(t["datasource"], {"type": "prometheus", "uid": "${datasource}"})
                    self.assertTrue(t["expr"].strip())
                    # No variable in a query: the real Prometheus of the tests answers them as
                    # they stand.
                    self.assertNotIn("$", t["expr"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
