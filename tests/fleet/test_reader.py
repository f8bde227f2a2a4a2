#!/usr/bin/python3
# The role's reader of result files (deploy/ansible/roles/q7_control_unit/filter_plugins/q7.py)
# run directly, as a table: each case a unit's output (as the probe or the run sends it back)
# and what the role must make of it. Run by CTest as fleet.reader.
import base64
import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '../../deploy/ansible/roles/q7_control_unit/filter_plugins'))
import q7  # noqa: E402

SHA = 'ab' * 32
PLACES = [[1, 0], [8, 0], [2, 0], [10, 0], [3, 0], [12, 0], [1, 1], [8, 1], [2, 1], [10, 1], [3, 1], [12, 1]]
CONNECTOR = {1: 'J2', 8: 'J2', 2: 'J3', 10: 'J3', 3: 'J4', 12: 'J4'}


def chip(channel, number):
    return {'connector': CONNECTOR[channel], 'channel': channel, 'chip': number, 'result': 0, 'result_name': 'ok',
            'blocks': 20, 'blocks_acknowledged': 20, 'blocks_sent': 20, 'upgraded': True, 'why': '', 'seconds': 1.5}


def genuine(places=PLACES, detected=False, board=('J2', [1, 8])):
    return {'format': 1, 'program': 'q7-upgrade', 'version': '0.1.0',
            'command_line': ['/x/q7-upgrade'] + (['--detected-board'] if detected else []) + ['--wait=30', '--result=/r'],
            'started': '2026-01-01T00:00:00Z', 'ended': '2026-01-01T00:00:03Z', 'host': 'q7-sim',
            'exit_status': 0, 'exit_meaning': 'every targeted chip was upgraded', 'interrupted': False,
            'mode': 'all chips', 'parallel': False, 'wait_seconds': 30, 'detected_board': detected,
            'board': {'connector': board[0], 'channels': board[1]} if board else None,
            'image': {'path': '/usr/bin/tq7251_v3.bin', 'size': 5000, 'sha256': SHA},
            'chips': [chip(c, n) for c, n in places], 'upgraded': len(places), 'not_upgraded': 0, 'why': None}


def probe_of(doc=None, raw=None, state='ok'):
    data = raw if raw is not None else (json.dumps(doc).encode() if doc is not None else None)
    lines = ['q7-image=' + SHA, 'q7-writable=ok']
    if data is None:
        lines.append('q7-result=missing')
    else:
        lines += ['q7-result=' + state, base64.b64encode(data).decode()]
    return {'rc': 0, 'stdout_lines': lines}


def settings(command='q7-upgrade', check=False):
    return {'stop': '', 'check_mode': check, 'command': command, 'wait': 30, 'sha256': SHA, 'package': '',
            'package_version': '', 'timeout': 1320, 'max_bytes': 1048576}


def nested(depth):
    doc = genuine()
    value = 'deep'
    for _ in range(depth):
        value = {'a': value}
    doc['extra'] = value
    return doc


def replaced_between_reads():
    # What a unit would send if the file were replaced while it was read twice: the first
    # bytes of one file and the last of another. The probe reads once; such a text is no JSON.
    one = json.dumps(genuine()).encode()
    other = json.dumps(genuine(PLACES[:4])).encode()
    return one[:len(one) // 2] + other[len(other) // 2:]


def forged_detected():
    doc = genuine(places=[[1, 0], [8, 0], [1, 1], [8, 1]], detected=True)
    doc['command_line'] = ['/x/q7-upgrade', '--wait=30', '--result=/r']  # as the default command
    return doc


def no_board_one_chip():
    doc = genuine(places=[[1, 0]], detected=True, board=None)
    return doc


# name, probe output, command, expected outcome, a text the why must hold (or None)
CASES = [
    ('genuine', probe_of(genuine()), 'q7-upgrade', 'already upgraded', None),
    ('a forged detected_board with four chips, default command', probe_of(forged_detected()), 'q7-upgrade',
     'would upgrade', None),
    ('board null and one chip, --detected-board', probe_of(no_board_one_chip()), 'q7-upgrade --detected-board',
     'would upgrade', None),
    ('a genuine run of the detected board', probe_of(genuine(places=[[1, 0], [8, 0], [1, 1], [8, 1]], detected=True)),
     'q7-upgrade --detected-board', 'already upgraded', None),
    ('a detected board that the unit cannot have',
     probe_of(genuine(places=[[1, 0], [3, 0], [1, 1], [3, 1]], detected=True, board=('J2', [1, 3]))),
     'q7-upgrade --detected-board', 'would upgrade', None),
    ('nested 500 levels deep', probe_of(nested(500)), 'q7-upgrade', 'would upgrade', None),
    ('nested 100000 levels deep', probe_of(raw=b'{"a":' * 100000 + b'1' + b'}' * 100000), 'q7-upgrade',
     'would upgrade', None),
    ('nested within the bound', probe_of(nested(10)), 'q7-upgrade', 'already upgraded', None),
    ('replaced between reads', probe_of(raw=replaced_between_reads()), 'q7-upgrade', 'would upgrade', None),
    ('not base64', {'rc': 0, 'stdout_lines': ['q7-image=', 'q7-writable=ok', 'q7-result=ok', '{{ 7 * 7 }}']},
     'q7-upgrade', 'would upgrade', None),
    ('NaN', probe_of(raw=json.dumps(genuine()).replace('1.5', 'NaN').encode()), 'q7-upgrade', 'would upgrade', None),
    ('a state folder that cannot be written',
     {'rc': 0, 'stdout_lines': ['q7-image=', 'q7-writable=/a\r\nb{{ 1 }}', 'q7-result=missing']},
     'q7-upgrade', 'would fail', 'the state folder cannot be made: /a b{{ 1 }} cannot be written'),
    ('a unit that cannot be read, with a long message',
     {'rc': 1, 'stderr': 'x\n' * 300000, 'stdout_lines': []}, 'q7-upgrade', 'would fail', 'the unit could not be read: x x'),
]


class ReaderTest(unittest.TestCase):
    def test_cases(self):
        for name, probe, command, outcome, why in CASES:
            with self.subTest(name):
                record = q7.upgrade_decision(probe, settings(command, check=True))
                self.assertEqual(record['outcome'], outcome, record['why'])
                self.assertLessEqual(len(record['why']), q7.WHY_MAX)
                self.assertNotRegex(record['why'], '[\x00-\x1f]')
                if why is not None:
                    self.assertIn(why, record['why'])
                # Whatever the unit sent, the record is kept as data.
                self.assertTrue(all(getattr(v, '__UNSAFE__', False) for v in [record['outcome'], record['why']]))

    def test_problems(self):
        deep = q7.read_result('ok', base64.b64encode(json.dumps(nested(500)).encode()).decode(), 'q7-upgrade')
        self.assertEqual(deep['problem'], 'the result file is not valid: it nests deeper than 16 levels')
        torn = q7.read_result('ok', base64.b64encode(replaced_between_reads()).decode(), 'q7-upgrade')
        self.assertTrue(torn['problem'].startswith('the result file is '), torn['problem'])
        self.assertEqual(torn['result'], {})
        typed = genuine()
        typed['chips'][3]['upgraded'] = 'true'
        self.assertEqual(q7.read_result('ok', base64.b64encode(json.dumps(typed).encode()).decode(), 'q7-upgrade')['problem'],
                         'the result file is not valid: chips[3].upgraded is a string, not a boolean')

    def test_new_result_of_a_forged_detected_board(self):
        # The program claims the four chips of a board with the default command: it failed.
        run = {'rc': 0, 'stdout_lines': ['q7-exit=0', 'q7-result=ok',
                                         base64.b64encode(json.dumps(forged_detected()).encode()).decode()]}
        record = q7.upgrade_record(run, settings())
        self.assertEqual(record['outcome'], 'failed')
        self.assertIn('the result lists 4 chips, not the 12 the command targets', record['why'])

    def test_runs(self):
        # What the role makes of a run that exited non-zero: the program's own last line on
        # standard error beside the exit status; a refusal because another program holds the
        # unit (75) is "busy", with the program's line naming the holder.
        refusal = ("q7-upgrade: option '--wait' needs its value after '=' in the same word: "
                   "--wait=SECONDS (see q7-upgrade --help)")
        holder = ('q7-upgrade: the unit is busy: q7-station (pid 812) holds its lock '
                  '/run/lock/q7-control-unit.lock since 2026-01-01T08:00:00Z; run again once it has '
                  'ended, or wait for it with --wait-lock=SECONDS')

        def run(rc, stderr='', **more):
            return dict({'rc': rc, 'stderr': stderr, 'stdout_lines': ['', 'q7-exit=%d' % rc, 'q7-result=missing']},
                        **more)
        cases = [
            # name, record filter, run, outcome, why (exact, or the start of it when it ends in "...")
            ('a refusal', q7.upgrade_record, run(64, 'earlier\n' + refusal + '\n\n  \n'), 'failed',
             'exit status 64: ' + refusal + '; no result file came back'),
            ('nothing on standard error', q7.upgrade_record, run(1), 'failed',
             'exit status 1; no result file came back'),
            ('a last line with control characters, after a long output', q7.board_test_record,
             run(2, 'x\n' * 300000 + 'bad\x1b[31m {{ 7 * 7 }}\r\x00\n'), 'failed',
             'exit status 2: bad [31m {{ 7 * 7 }}; no result file came back'),
            ('one very long last line', q7.upgrade_record, run(66, 'y' * 600000), 'failed', 'exit status 66: yyy...'),
            ('the run stopped at its time', q7.upgrade_record, run(124, 'q7-upgrade: stopped'), 'failed',
             'the run did not end within 1320 s and was stopped: q7-upgrade: stopped; no result file came back'),
            ('busy', q7.upgrade_record, run(75, holder + '\n'), 'busy', holder),
            ('busy, the board test', q7.board_test_record, run(75, holder.replace('q7-upgrade', 'q7-board-test')),
             'busy', holder.replace('q7-upgrade', 'q7-board-test')),
            ('busy, nothing said', q7.upgrade_record, run(75), 'busy',
             'exit status 75: another program holds the unit'),
            ('75 from a connection lost', q7.upgrade_record, run(75, holder, unreachable=True, msg='gone'), 'failed',
             'the connection to the unit was lost during the run (gone)...'),
            ('75 after the image was refused on the unit', q7.upgrade_record,
             {'rc': 75, 'stderr': holder, 'stdout_lines': ['q7-refused=the image on the unit has the SHA-256 x']},
             'failed', 'the image on the unit has the SHA-256 x; no result file came back'),
        ]
        for name, record_of, ran, outcome, why in cases:
            with self.subTest(name):
                record = record_of(ran, settings())
                self.assertEqual(record['outcome'], outcome, record['why'])
                if why.endswith('...'):
                    self.assertTrue(record['why'].startswith(why[:-3]), record['why'])
                else:
                    self.assertEqual(record['why'], why)
                self.assertLessEqual(len(record['why']), q7.WHY_MAX)
                self.assertTrue(getattr(record['why'], '__UNSAFE__', False))
        # A busy unit is reported with its reason and keeps the playbook from exiting 0.
        self.assertEqual(q7.units_to_fail([{'unit': 'u1', 'outcome': 'busy', 'why': holder}], 'upgrade', False),
                         {'u1': 'busy: ' + holder})
        self.assertNotIn('busy', q7.good_outcomes('board test', False))

    def test_one_line(self):
        self.assertEqual(q7.one_line('a\r\nb\tc\x00d\u2028e'), 'a b c d e')
        self.assertEqual(len(q7.one_line('y' * 600000)), q7.WHY_MAX)


if __name__ == '__main__':
    unittest.main()
