#!/usr/bin/python3
# The role's rules run directly, each on a table: the reader of result files and the decisions
# (deploy/ansible/roles/q7_control_unit/filter_plugins/q7.py), on what a unit sends back (as
# the probe or the run sends it) and the settings; the size limit on the unit's side too
# (files/send-result.py); and the CSV's cell and report, rendered by Ansible's own template
# engine from the role's templates. Run by CTest as fleet.reader.
import base64
import copy
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../deploy/ansible/roles/q7_control_unit')
sys.path.insert(0, os.path.join(ROLE, 'filter_plugins'))
import q7  # noqa: E402
from ansible.parsing.dataloader import DataLoader  # noqa: E402
from ansible.template import AnsibleEnvironment, Templar  # noqa: E402
from ansible.utils.unsafe_proxy import wrap_var  # noqa: E402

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


def settings(command='q7-upgrade', check=False, boards=()):
    return {'stop': '', 'check_mode': check, 'command': command, 'wait': 30, 'sha256': SHA, 'package': '',
            'package_version': '', 'timeout': 1320, 'max_bytes': 1048576, 'boards': list(boards)}


def edited(change, **kwargs):
    doc = genuine(**kwargs)
    change(doc)
    return doc


def failing(doc, *places):
    for c in doc['chips']:
        if [c['channel'], c['chip']] in [list(p) for p in places]:
            c.update({'upgraded': False, 'result': None, 'result_name': 'no answer', 'why': 'the chip did not answer'})
    doc['exit_status'] = 2
    return doc


J2 = [[1, 0], [8, 0], [1, 1], [8, 1]]
J4_PLACES = [(3, 0), (12, 0), (3, 1), (12, 1)]

# The already-upgraded rule: what the last result says was done, against what the role runs
# now. name, last result, q7_upgrade_command, q7_boards, already upgraded
ALREADY = [
    ('a whole run of the default command', genuine(), 'q7-upgrade', [], True),
    ('started through a wrapper script', genuine(), '/opt/farm/bin/flash-q7', [], True),
    ('started with sudo', genuine(), 'sudo -n q7-upgrade', [], True),
    ('started with nice', genuine(), 'nice -n 10 /usr/bin/q7-upgrade', [], True),
    ('run with --parallel and another --wait',
     edited(lambda d: d.update(command_line=['/x/q7-upgrade', '--parallel', '--wait=90', '--result=/r'], parallel=True)),
     'q7-upgrade', [], True),
    ('the digest in capitals', edited(lambda d: d['image'].update(sha256=SHA.upper())), 'q7-upgrade', [], True),
    ('interrupted', edited(lambda d: d.update(interrupted=True)), 'q7-upgrade', [], False),
    ('one chip not upgraded', edited(lambda d: d['chips'][7].update(upgraded=False)), 'q7-upgrade', [], False),
    ('a failed exit status', edited(lambda d: d.update(exit_status=2)), 'q7-upgrade', [], False),
    ('two chips in another order', edited(lambda d: d['chips'].insert(0, d['chips'].pop(1))), 'q7-upgrade', [], False),
    ('another image', edited(lambda d: d['image'].update(sha256='cd' * 32)), 'q7-upgrade', [], False),
    ('a one-chip run', edited(lambda d: d.update(mode='one chip')), 'q7-upgrade', [], False),
    ('four chips, default command', genuine(places=J2, detected=True), 'q7-upgrade', [], False),
    ('q7_boards J2, its four chips', genuine(places=J2, detected=True), 'q7-upgrade', ['J2'], True),
    ('q7_boards J2, a wrapper with --detected-board', genuine(places=J2, detected=True), 'flash-q7 --detected-board',
     ['J2'], True),
    ('q7_boards J2, the four of J3 detected',
     genuine(places=[[2, 0], [10, 0], [2, 1], [10, 1]], detected=True, board=('J3', [2, 10])), 'q7-upgrade', ['J2'], False),
    ('q7_boards J2, twelve chips', genuine(), 'q7-upgrade', ['J2'], False),
    ('q7_boards J2 and J3, J4 empty', failing(genuine(), *J4_PLACES), 'q7-upgrade', ['J2', 'J3'], True),
    ('q7_boards J2 and J3, a chip of J3 not upgraded', failing(genuine(), (10, 1), *J4_PLACES), 'q7-upgrade',
     ['J2', 'J3'], False),
    ('q7_boards J2 and J3, J4 empty, interrupted', failing(edited(lambda d: d.update(interrupted=True)), *J4_PLACES),
     'q7-upgrade', ['J2', 'J3'], False),
    ('no q7_boards, J4 empty', failing(genuine(), *J4_PLACES), 'q7-upgrade', [], False),
]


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

    def test_already_upgraded(self):
        for name, doc, command, boards, already in ALREADY:
            with self.subTest(name):
                record = q7.upgrade_decision(probe_of(doc), settings(command, boards=boards))
                self.assertEqual(record['outcome'] == 'already upgraded', already, record['why'])
                self.assertEqual(record['steps'], '' if already else 'flash')
                if already:
                    # The report keeps the chips of the places that count, in their order.
                    counted = [c for c in doc['chips'] if c['upgraded']]
                    self.assertEqual([[c['channel'], c['chip']] for c in record['chips']],
                                     [[c['channel'], c['chip']] for c in counted])

    def test_digest_given_in_capitals(self):
        settings_upper = dict(settings(), sha256=SHA.upper())
        self.assertEqual(q7.upgrade_decision(probe_of(genuine()), settings_upper)['outcome'], 'already upgraded')

    def test_new_result_judged_by_the_same_rule(self):
        # What a run sends back is upgraded exactly when the same file, left as the last one,
        # would count as already upgraded; the exit status comes from the run.
        for name, doc, command, boards, already in ALREADY:
            with self.subTest(name):
                run = {'rc': doc['exit_status'], 'stdout_lines': [
                    'q7-exit=%d' % doc['exit_status'], 'q7-result=ok', base64.b64encode(json.dumps(doc).encode()).decode()]}
                record = q7.upgrade_record(run, settings(command, boards=boards))
                self.assertEqual(record['outcome'] == 'upgraded', already, record['why'])

    def test_command_for_the_boards(self):
        for command, boards, words in [
                ('q7-upgrade', [], ['q7-upgrade']),
                ('q7-upgrade', ['J3'], ['q7-upgrade', '--detected-board']),
                ('sudo q7-upgrade --detected-board', ['J3'], ['sudo', 'q7-upgrade', '--detected-board']),
                ('q7-upgrade', ['J2', 'J4'], ['q7-upgrade'])]:
            self.assertEqual(q7.upgrade_words(command, boards), words)

    def test_boards_setting(self):
        for value, command, why in [
                (['J2', 'J4'], 'q7-upgrade', None),
                ('J2', 'q7-upgrade', 'q7_boards is a string, not a list'),
                (['J2', 'J2'], 'q7-upgrade', 'q7_boards is a list that names a connector twice'),
                (['J5'], 'q7-upgrade', 'q7_boards is a list with something else than the connectors J2, J3 and J4 in it'),
                (['J2', 'J3'], 'q7-upgrade --detected-board',
                 'q7_boards names 2 boards, and q7_upgrade_command has --detected-board, which upgrades the one board detected')]:
            with self.subTest(value=value, command=command):
                found = q7.check_settings({}, ['cu-01'], {'cu-01': {'q7_boards': value, 'q7_upgrade_command': command}})
                self.assertEqual(found['units'].get('cu-01'), why)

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

    def test_failure_of_a_module_says_how_it_ended(self):
        failed = {'msg': 'MODULE FAILURE\nSee stdout/stderr for the exact error', 'rc': 137,
                  'module_stdout': '', 'module_stderr': 'Shared connection to 127.0.1.3 closed.\r\n'}
        record = q7.failure_record(failed, {'check_mode': False, 'task': 'Read the unit'})
        self.assertEqual(record['why'], "Ansible's module on the unit ended without its result (exit status 137): "
                                        'Shared connection to 127.0.1.3 closed.')
        record = q7.failure_record({'msg': 'x', 'stderr': 'mkdir: File exists'}, {'check_mode': False, 'task': 't'})
        self.assertEqual(record['why'], 'mkdir: File exists')

    def test_one_line(self):
        self.assertEqual(q7.one_line('a\r\nb\tc\x00d\u2028e'), 'a b c d e')
        self.assertEqual(len(q7.one_line('y' * 600000)), q7.WHY_MAX)


def render(text, variables):
    """A text of the role's templates rendered as its template task renders it: Ansible's own
    engine, with the role's templates folder to import from, the data kept as unsafe."""
    templar = Templar(loader=DataLoader()).copy_with_new_env(environment_class=AnsibleEnvironment,
                                                              searchpath=[os.path.join(ROLE, 'templates')])
    templar.available_variables = wrap_var(variables)
    return templar.template(text, preserve_trailing_newlines=True, escape_backslashes=False)


def render_file(template, variables):
    with open(os.path.join(ROLE, 'templates', template)) as f:
        return render(f.read(), variables)


# A CSV field's value, and the field as written.
CELLS = [
    ('plain text', 'no answer', '"no answer"'),
    ('a quote', 'a "b" c', '"a ""b"" c"'),
    ('a formula', '=HYPERLINK("http://x")', '"\'=HYPERLINK(""http://x"")"'),
    ('a plus', '+1', '"\'+1"'),
    ('a minus', '-111', '"\'-111"'),
    ('an at', '@SUM(A1)', '"\'@SUM(A1)"'),
    ('a leading tab', '\t=1', '"\'\t=1"'),
    ('a leading carriage return', '\r=1', '"\'\r=1"'),
    ('a tab inside', 'a\tb', '"a\tb"'),
    ('a negative number', -111, '"-111"'),
    ('a number', 0, '"0"'),
    ('true', True, '"true"'),
    ('false', False, '"false"'),
    ('null', None, '""'),
    ('a template', "{{ lookup('pipe', 'id') }}", '"{{ lookup(\'pipe\', \'id\') }}"'),
]


class CsvTest(unittest.TestCase):
    def test_cells(self):
        for name, value, field in CELLS:
            with self.subTest(name):
                self.assertEqual(render("{% import 'csv.j2' as csv %}{{ csv.field(v) }}", {'v': value}), field)

    def test_fleet_report(self):
        # The whole template: a unit with chips, one without; every field through the cell.
        report = {'units': [
            {'unit': 'cu-01', 'outcome': 'failed', 'why': '-x "y"', 'chips': [
                {'connector': 'J2', 'channel': 1, 'chip': 0, 'upgraded': False, 'result': -111,
                 'result_name': 'no answer', 'why': '\t=cmd'}]},
            {'unit': 'cu-02', 'outcome': 'not reached', 'why': 'stopped', 'chips': []}]}
        rows = list(csv.reader(io.StringIO(render_file('fleet-report.csv.j2', {'_q7_report': report}))))
        self.assertEqual(rows, [
            ['unit', 'outcome', 'why', 'connector', 'channel', 'chip', 'upgraded', 'result', 'result_name', 'chip_why'],
            ['cu-01', 'failed', "'-x \"y\"", 'J2', '1', '0', 'false', '-111', 'no answer', "'\t=cmd"],
            ['cu-02', 'not reached', 'stopped', '', '', '', '', '', '', '']])


class SizeLimitTest(unittest.TestCase):
    """A result file of exactly the limit is taken, one byte more is not: on the unit
    (files/send-result.py) and on the controller (the reader)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='q7-reader-')

    def tearDown(self):
        shutil.rmtree(self.dir)

    @staticmethod
    def of_size(size):
        text = json.dumps(genuine())
        return (text[:-1] + ', "padding": "' + ' ' * (size - len(text) - 15) + '"}').encode()

    def test_limit(self):
        with open(os.path.join(ROLE, 'files/send-result.py')) as f:
            sender = f.read()
        limit = 4096
        for size, taken in [(limit - 1, True), (limit, True), (limit + 1, False)]:
            with self.subTest(size=size):
                data = self.of_size(size)
                self.assertEqual(len(data), size)
                path = os.path.join(self.dir, 'result.json')
                with open(path, 'wb') as f:
                    f.write(data)
                sent = subprocess.run([sys.executable, '-c', sender, path, str(limit)], capture_output=True,
                                      text=True, check=True).stdout.splitlines()
                self.assertEqual(sent[0], 'q7-result=ok' if taken else 'q7-result=too big %d' % size)
                reading = q7.read_result('ok', base64.b64encode(data).decode(), 'q7-upgrade', limit)
                self.assertEqual(reading['problem'] == '', taken, reading['problem'])


if __name__ == '__main__':
    unittest.main()
