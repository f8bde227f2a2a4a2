# The role's reader of what a unit sends back, and its judgement of it, as code: filters of
# Python's standard library and Ansible's own unsafe wrapping only.
#
# Nothing a unit sends is ever handed to the template engine as a template: every value these
# filters return is wrapped as unsafe (Ansible then never templates it again, however often it
# is set as a fact or read back from one), and no text of a unit is ever joined into a string
# that is templated. A result file is decoded here, from the base64 that the unit sent of one
# read of it, checked for its size, its nesting and every field's JSON type, and held against
# the chips that today's command targets, never against what the file says of itself.

import base64
import binascii
import json
import math
import re

from ansible.utils.unsafe_proxy import wrap_var

# The largest result file taken from a unit, in bytes, and the deepest nesting of its JSON
# (the programs' files nest four levels: the file, its chips, a chip, a chip's steps).
RESULT_MAX_BYTES = 1048576
RESULT_MAX_DEPTH = 16
# A unit's reason (why) is one line of at most this many characters.
WHY_MAX = 500
# A message of a command or of Ansible, within a reason.
MESSAGE_MAX = 400

# The chip places of the all-chips campaign, in its order, and the boards (their channels).
CAMPAIGN_PLACES = [[1, 0], [8, 0], [2, 0], [10, 0], [3, 0], [12, 0],
                   [1, 1], [8, 1], [2, 1], [10, 1], [3, 1], [12, 1]]
BOARDS = {'J2': [1, 8], 'J3': [2, 10], 'J4': [3, 12]}
UPGRADE_CHIP_KEYS = ['connector', 'channel', 'chip', 'upgraded', 'result', 'result_name', 'why']
BOARD_TEST_CHIP_KEYS = ['connector', 'channel', 'chip', 'passed', 'verdict', 'why']
STEPS = ['init', 'nonce_diff', 'nonce_interval', 'seed']
PACKAGE_NAME = 'q7-control-unit'

# The outcomes a unit may have, in one place: those that let the playbook exit 0 (in a real
# run and in a dry run), and those the report gives a reason ("why") for.
GOOD_OUTCOMES = {
    'upgrade': {False: ['upgraded', 'already upgraded'], True: ['would upgrade', 'already upgraded']},
    'board test': {False: ['passed'], True: ['would test']},
}
BAD_OUTCOMES = ['failed', 'not reached', 'would fail', 'cannot be reached', 'busy']
# The programs' exit status when another program holds the unit's lock: nothing was touched.
# Such a unit is "busy": neither failed nor done, to be run again once the holder has ended.
BUSY_STATUS = 75

_CONTROL = re.compile('[\x00-\x1f\x7f-\x9f\u2028\u2029]')
# What ends a line for str.splitlines().
_LINE_BREAKS = '\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029'
_SPACES = re.compile(r'\s+')


def _text(value):
    """A str of a value, its unsafe wrapping dropped (a copy: never templated here)."""
    if value is None:
        return ''
    return str.__str__(value) if isinstance(value, str) else str(value)


def one_line(value, limit=WHY_MAX):
    """One line of at most `limit` characters: control characters replaced, runs of spaces
    made one, the end cut with "..." when too long."""
    text = _SPACES.sub(' ', _CONTROL.sub(' ', _text(value))).strip()
    if len(text) > limit:
        text = text[:limit - 3].rstrip() + '...'
    return text


def last_line(value, limit=MESSAGE_MAX):
    """The last line of a program's output that is not blank, as one_line() makes it ('' for
    none). Read from the end, so that a long output costs no more than its last lines."""
    text = _text(value)
    end = len(text)
    while end > 0:
        start = max(text.rfind(c, 0, end) for c in _LINE_BREAKS)
        line = one_line(text[start + 1:min(end, start + 1 + 4 * limit)], limit)
        if line:
            return line
        end = max(start, 0)
    return ''


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _kind_of(v):
    if v is None:
        return 'null'
    if isinstance(v, bool):
        return 'a boolean'
    if isinstance(v, int):
        return 'an integer'
    if isinstance(v, float):
        return 'a number'
    if isinstance(v, str):
        return 'a string'
    if isinstance(v, dict):
        return 'an object'
    if isinstance(v, list):
        return 'a list'
    return 'something else'


_KINDS = {
    'string': lambda v: isinstance(v, str),
    'string or null': lambda v: v is None or isinstance(v, str),
    'integer': _is_int,
    'integer or null': lambda v: v is None or _is_int(v),
    'number': lambda v: _is_int(v) or isinstance(v, float),
    'boolean': lambda v: isinstance(v, bool),
    'object': lambda v: isinstance(v, dict),
    'object or null': lambda v: v is None or isinstance(v, dict),
    'list': lambda v: isinstance(v, list),
}


class _Invalid(Exception):
    pass


def _need(obj, key, kind, path):
    if key not in obj:
        raise _Invalid(path + ' is missing')
    if not _KINDS[kind](obj[key]):
        article = 'an ' if kind.startswith('integer') or kind.startswith('object') else 'a '
        raise _Invalid('%s is %s, not %s%s' % (path, _kind_of(obj[key]), article, kind))


def _may(obj, key, kind, path):
    if key in obj:
        _need(obj, key, kind, path)


def _board(obj, path):
    _need(obj, 'board', 'object or null', path + 'board')
    board = obj['board']
    if isinstance(board, dict):
        _need(board, 'connector', 'string or null', path + 'board.connector')
        _need(board, 'channels', 'list', path + 'board.channels')
        if len(board['channels']) != 2 or not all(_is_int(c) for c in board['channels']):
            raise _Invalid(path + 'board.channels is not a list of two integers')


def result_problem(doc, program):
    """The first thing wrong with a parsed result file of `program`, or ''. Nothing of the
    file's own text is repeated."""
    try:
        _check(doc, program)
    except _Invalid as e:
        return str(e)
    return ''


def _check(doc, program):
    if not isinstance(doc, dict):
        raise _Invalid('it is %s, not an object' % _kind_of(doc))
    _need(doc, 'format', 'integer', 'format')
    if doc['format'] != 1:
        raise _Invalid('its format is %d, and this role reads format 1 only' % doc['format'])
    _need(doc, 'program', 'string', 'program')
    if doc['program'] != program:
        raise _Invalid('it is not a result of ' + program)
    for key in ['version', 'started', 'ended', 'exit_meaning']:
        _need(doc, key, 'string', key)
    _need(doc, 'host', 'string or null', 'host')
    _need(doc, 'exit_status', 'integer', 'exit_status')
    _need(doc, 'interrupted', 'boolean', 'interrupted')
    _need(doc, 'command_line', 'list', 'command_line')
    if not doc['command_line'] or not all(isinstance(w, str) for w in doc['command_line']):
        raise _Invalid('command_line is not a list of strings')
    _board(doc, '')
    _need(doc, 'why', 'string or null', 'why')
    _need(doc, 'chips', 'list', 'chips')
    if program == 'q7-upgrade':
        _need(doc, 'mode', 'string', 'mode')
        for key in ['parallel', 'detected_board']:
            _need(doc, key, 'boolean', key)
        _need(doc, 'wait_seconds', 'integer or null', 'wait_seconds')
        for key in ['upgraded', 'not_upgraded']:
            _need(doc, key, 'integer', key)
        _need(doc, 'image', 'object', 'image')
        _need(doc['image'], 'path', 'string', 'image.path')
        _need(doc['image'], 'size', 'integer or null', 'image.size')
        _need(doc['image'], 'sha256', 'string or null', 'image.sha256')
    else:
        _need(doc, 'seconds', 'integer', 'seconds')
        _need(doc, 'passed', 'boolean', 'passed')
    for n, c in enumerate(doc['chips']):
        at = 'chips[%d]' % n
        if not isinstance(c, dict):
            raise _Invalid('%s is %s, not an object' % (at, _kind_of(c)))
        _need(c, 'connector', 'string or null', at + '.connector')
        _need(c, 'channel', 'integer', at + '.channel')
        _need(c, 'chip', 'integer', at + '.chip')
        if program == 'q7-upgrade':
            _need(c, 'result', 'integer or null', at + '.result')
            _need(c, 'result_name', 'string', at + '.result_name')
            for key in ['blocks', 'blocks_acknowledged', 'blocks_sent']:
                _need(c, key, 'integer', at + '.' + key)
            _need(c, 'upgraded', 'boolean', at + '.upgraded')
            _need(c, 'why', 'string', at + '.why')
            _need(c, 'seconds', 'number', at + '.seconds')
        else:
            _need(c, 'steps', 'object', at + '.steps')
            for key in STEPS:
                _need(c['steps'], key, 'boolean', at + '.steps.' + key)
            for key in ['board_temperature', 'chip_temperature']:
                _need(c, key, 'integer or null', at + '.' + key)
            _need(c, 'nonces', 'integer', at + '.nonces')
            _need(c, 'passed', 'boolean', at + '.passed')
            _need(c, 'why', 'list', at + '.why')
            if not all(isinstance(w, str) for w in c['why']):
                raise _Invalid(at + '.why is not a list of strings')
            _may(c, 'verdict', 'string', at + '.verdict')
            if 'verdict' in c and c['verdict'] not in ['passed', 'failed', 'not run']:
                raise _Invalid(at + '.verdict is not "passed", "failed" or "not run"')
            _may(c, 'step_verdicts', 'object', at + '.step_verdicts')
            for key, value in c.get('step_verdicts', {}).items():
                if key not in STEPS or not isinstance(value, str) \
                        or value not in ['acknowledged', 'failed', 'not run']:
                    raise _Invalid(at + '.step_verdicts holds a step or a verdict that is not known')


def _depth(doc):
    """How deep a parsed JSON value nests (a scalar: 0), without recursion."""
    deepest = 0
    stack = [(doc, 1)]
    while stack:
        value, level = stack.pop()
        if isinstance(value, dict):
            children = value.values()
        elif isinstance(value, list):
            children = value
        else:
            continue
        deepest = max(deepest, level)
        if deepest > RESULT_MAX_DEPTH:
            return deepest
        stack.extend((child, level + 1) for child in children)
    return deepest


def _no_constant(name):
    raise ValueError('not JSON: ' + name)


def _parse_json(data):
    """The parsed document, or None when `data` is not JSON (NaN and Infinity are not)."""
    try:
        text = data.decode('utf-8')
        return json.loads(text, parse_constant=_no_constant), True
    except (ValueError, RecursionError, UnicodeDecodeError):
        return None, False


def read_result(state, text, program, max_bytes=RESULT_MAX_BYTES):
    """What the role makes of a result file a unit sent: {"result": the parsed object or {},
    "problem": "" or why it is not taken}. `state` is what the unit said of the file ("ok",
    "missing", "link", "not a regular file", "too big N", ...), `text` the file as it was read
    once, in base64."""
    state = _text(state)
    text = _text(text)
    max_bytes = int(max_bytes)
    problem = ''
    doc = {}
    if state == 'missing':
        problem = 'no result file'
    elif state == 'link':
        problem = 'the result file is a symbolic link, which is not followed'
    elif state == 'not a regular file':
        problem = 'the result file is not a regular file'
    elif state.startswith('too big '):
        size = state[len('too big '):]
        size = size if size.isdigit() else 'more than %d' % max_bytes
        problem = 'the result file has %s bytes, more than the %d a result file may have' % (size, max_bytes)
    elif state != 'ok':
        problem = 'the result file could not be read'
    else:
        try:
            data = base64.b64decode(text.encode('ascii'), validate=True)
        except (binascii.Error, ValueError, UnicodeEncodeError):
            data = None
        if data is None:
            problem = 'the result file could not be read'
        elif len(data) > max_bytes:
            problem = 'the result file has more than %d bytes, more than the %d a result file may have' % (
                max_bytes, max_bytes)
        else:
            doc, parsed = _parse_json(data)
            if not parsed:
                problem = 'the result file is no JSON'
            elif _depth(doc) > RESULT_MAX_DEPTH:
                problem = 'the result file is not valid: it nests deeper than %d levels' % RESULT_MAX_DEPTH
            else:
                found = result_problem(doc, program)
                if found:
                    problem = 'the result file is not valid: ' + found
        if problem:
            doc = {}
    return {'result': doc if not problem else {}, 'problem': problem}


def output_tail(lines):
    """(state, text) of the result file a command on the unit ended its output with: the line
    "q7-result=STATE", then the file in base64 when it was sent."""
    lines = [_text(line) for line in (lines or [])]
    if lines and lines[-1].startswith('q7-result='):
        return lines[-1][len('q7-result='):], ''
    if len(lines) >= 2 and lines[-2].startswith('q7-result=') and not lines[-1].startswith('q7-'):
        return lines[-2][len('q7-result='):], lines[-1]
    return 'missing', ''


def _get(mapping, key, default=None):
    try:
        value = mapping[key]
    except (KeyError, TypeError, IndexError):
        return default
    return default if value is None else value


def _bool(value):
    if isinstance(value, bool):
        return value
    return _text(value).strip().lower() in ('true', 'yes', '1', 'on')


def _words(command):
    return _text(command).split()


def upgrade_words(command, boards):
    """The words of the upgrade the role runs (before its --wait, --result and --metrics):
    those of q7_upgrade_command split at white space, with --detected-board added when
    q7_boards names one board."""
    words = _words(command)
    if len(_board_list(boards)) == 1 and '--detected-board' not in words[1:]:
        words.append('--detected-board')
    return words


def _board_list(boards):
    return [_text(b) for b in boards] if isinstance(boards, (list, tuple)) else []


def _board_places(connector):
    first, second = BOARDS[connector]
    return [[first, 0], [second, 0], [first, 1], [second, 1]]


def upgrade_targets(words, result, boards=()):
    """(listed, counted): the chip places, in campaign order, that a result of today's upgrade
    must list, and those of them that must each be upgraded. With q7_boards of one board:
    that board's four; of two or three: the twelve of the all-chips run listed, the fitted
    boards' counted (a connector with no board has no chip to answer). Without q7_boards: the
    twelve, or with --detected-board the four of the board the result names (none when it
    names none, or a board the unit cannot have). Never what the file says of its own flags."""
    fitted = _board_list(boards)
    if len(fitted) == 1:
        places = _board_places(fitted[0])
        return places, places
    if len(fitted) > 1:
        return CAMPAIGN_PLACES, [p for p in CAMPAIGN_PLACES if any(p in _board_places(b) for b in fitted)]
    if '--detected-board' not in words[1:]:
        return CAMPAIGN_PLACES, CAMPAIGN_PLACES
    board = result.get('board')
    if not isinstance(board, dict):
        return [], []
    channels = board.get('channels')
    if channels not in BOARDS.values() or BOARDS.get(board.get('connector')) != channels:
        return [], []
    places = _board_places(board.get('connector'))
    return places, places


def _judge_upgrade(result, s):
    """What a read upgrade result (of the right types, or {}) says was done, held against what
    the role runs now: (problems besides the chips' own and the run's exit status, the chips
    counted, whether its exit status is that of a whole run). Judged on what the result says
    was done (the program, checked by the reader, the mode, the chips listed, the image, the
    exit status, the interruption), never on the name or the folder the command was started
    by, nor on options that change nothing of what is flashed (--wait, --parallel)."""
    problems = []
    counted = []
    whole_exit = False
    if result:
        boards = _board_list(s.get('boards'))
        words = upgrade_words(s['command'], boards)
        chips = result['chips']
        places = [[c['channel'], c['chip']] for c in chips]
        listed, counted_places = upgrade_targets(words, result, boards)
        sha = (result['image']['sha256'] or '').lower()
        if sha != _text(s['sha256']).lower():
            problems.append('the program read an image with the SHA-256 ' + (sha or 'unknown'))
        if result['mode'] != 'all chips':
            problems.append('the run was in the one-chip mode')
        elif places != listed:
            problems.append('the result lists %d chips, not the %d the command targets' % (len(places), len(listed)))
        if not chips:
            problems.append('the result names no chip')
        if len(boards) == 1:
            board = result['board'] if isinstance(result['board'], dict) else {}
            found = _text(board.get('connector')) or 'no board'
            if found != boards[0]:
                problems.append('the board detected is %s, not the %s of q7_boards' % (found, boards[0]))
        if result['interrupted']:
            problems.append('the run was interrupted')
        counted = [c for c in chips if [c['channel'], c['chip']] in counted_places]
        # Exit status 2 says a chip was not upgraded: a whole run when each such chip is on a
        # connector that q7_boards says has no board.
        not_counted_only = all(c['upgraded'] for c in counted) and len(counted) < len(chips)
        whole_exit = result['exit_status'] == 0 or (result['exit_status'] == 2 and len(boards) > 1
                                                    and not_counted_only)
    return problems, counted, whole_exit


def _chips(result, keys, chips=None):
    return [{k: v for k, v in c.items() if k in keys} for c in (result.get('chips', []) if chips is None else chips)]


def _record(outcome, why='', chips=None, actions=None, result='', steps=''):
    return {'outcome': outcome, 'why': one_line(why), 'chips': chips or [], 'actions': actions or [],
            'result': result, 'steps': steps}


def _probe_lines(probe):
    return [_text(line) for line in (_get(probe, 'stdout_lines', []) or [])]


def _probe_value(lines, key):
    for line in lines:
        if line.startswith(key + '='):
            return line[len(key) + 1:]
    return ''


def probe_problem(probe):
    if _bool(_get(probe, 'unreachable', False)):
        return 'the unit cannot be reached: ' + one_line(_get(probe, 'msg', ''), MESSAGE_MAX)
    rc = _get(probe, 'rc', 1)
    if rc != 0:
        said = _get(probe, 'stderr', '') or _get(probe, 'msg', '')
        return 'the unit could not be read: ' + one_line(said, MESSAGE_MAX)
    return ''


def _probe(probe, s):
    lines = _probe_lines(probe)
    problem = probe_problem(probe)
    package = _text(s.get('package', ''))
    installed = _probe_value(lines, 'q7-installed')
    version = _text(s.get('package_version', ''))
    return {
        'problem': problem,
        'image': _probe_value(lines, 'q7-image'),
        'writable': _probe_value(lines, 'q7-writable'),
        'package_needed': bool(package) and not problem and installed != 'installed ' + version,
        'would_install': 'would install %s %s' % (PACKAGE_NAME, version),
        'lines': lines,
    }


def _left_alone(s):
    stop = _text(s.get('stop', ''))
    return _record('not reached', stop) if stop else None


def _steps(package_needed, run, check_mode, what):
    if check_mode:
        return ''
    if package_needed and run:
        return 'package-' + what
    if package_needed:
        return 'package'
    return what if run else ''


def _kept_settings(s):
    return {k: _text(v) if isinstance(v, str) else v for k, v in s.items() if k != 'stop'}


def _read_unit(probe, s):
    """What every decision starts from: the record of a unit left alone or whose probe failed
    (else None), whether this is a dry run, and the probe read."""
    left = _left_alone(s)
    if left:
        return wrap_var(left), False, None
    check = _bool(s['check_mode'])
    p = _probe(probe, s)
    if p['problem']:
        lost = _bool(_get(probe, 'unreachable', False))
        return wrap_var(_record(('cannot be reached' if lost else 'would fail') if check else 'failed',
                                p['problem'])), check, p
    return None, check, p


def upgrade_decision(probe, s):
    """The record of a unit once it was read: what to do with it. "steps" names the tasks
    file of what it needs ("" for nothing)."""
    early, check, p = _read_unit(probe, s)
    if early is not None:
        return early
    state, text = output_tail(p['lines'])
    reading = read_result(state, text, 'q7-upgrade', s.get('max_bytes', RESULT_MAX_BYTES))
    result = reading['result']
    problems, counted, whole_exit = _judge_upgrade(result, s)
    already = (not reading['problem'] and whole_exit and not problems and all(c['upgraded'] for c in counted))
    image_there = p['image'] == _text(s['sha256']).lower()
    would = [w for w in [p['would_install'] if p['package_needed'] else '',
                         'would copy the image' if not already and not image_there else '',
                         'would upgrade' if not already else ''] if w]
    actions = would if check else []
    if already:
        record = _record('already upgraded', chips=_chips(result, UPGRADE_CHIP_KEYS, counted), result=text)
    elif check and p['writable'] != 'ok':
        record = _record('would fail', 'the state folder cannot be made: %s cannot be written' % p['writable'])
    elif check:
        record = _record('would upgrade')
    else:
        record = _record('failed', 'the upgrade did not end')
    record['actions'] = actions
    record['steps'] = _steps(p['package_needed'], not already, check, 'flash')
    record['settings'] = _kept_settings(s)
    return wrap_var(record)


def board_test_decision(probe, s):
    early, check, p = _read_unit(probe, s)
    if early is not None:
        return early
    if check:
        if p['writable'] == 'ok':
            record = _record('would test')
        else:
            record = _record('would fail', 'the state folder cannot be made: %s cannot be written' % p['writable'])
        record['actions'] = [w for w in [p['would_install'] if p['package_needed'] else '',
                                         'would test the board'] if w]
        return wrap_var(record)
    record = _record('failed', 'the board test did not end')
    record['steps'] = _steps(p['package_needed'], True, False, 'test')
    record['settings'] = _kept_settings(s)
    return wrap_var(record)


def run_problem(run, reading, timeout):
    """What went wrong with a run itself; '' when the program exited with 0."""
    if not isinstance(run, dict) and not hasattr(run, 'get') or _bool(_get(run, 'skipped', False)) \
            or not run:
        return 'the program was not run'
    lines = [_text(line) for line in (_get(run, 'stdout_lines', []) or [])]
    refused = [line[len('q7-refused='):] for line in lines if line.startswith('q7-refused=')]
    if _bool(_get(run, 'unreachable', False)):
        return ('the connection to the unit was lost during the run (%s); a result file the program '
                'writes stays on the unit' % one_line(_get(run, 'msg', ''), MESSAGE_MAX))
    if refused:
        return refused[0]
    rc = _get(run, 'rc')
    if rc is None:
        return 'the run did not end: ' + one_line(_get(run, 'msg', '') or 'no exit status', MESSAGE_MAX)
    # The program's own last word on its standard error, when it said one.
    said = last_line(_get(run, 'stderr', '')) if rc != 0 else ''
    said = ': ' + said if said else ''
    if rc == 124:
        return 'the run did not end within %d s and was stopped' % int(timeout) + said
    if rc != 0:
        meaning = reading['result'].get('exit_meaning')
        return 'exit status %s' % rc + (' (%s)' % meaning if meaning is not None else '') + said
    return ''


def run_busy(run):
    """Why the program did nothing because another program holds the unit (it exited with
    BUSY_STATUS): its own line naming the holder; '' when it was not refused so."""
    if not isinstance(run, dict) and not hasattr(run, 'get') or not run \
            or _bool(_get(run, 'unreachable', False)) or _get(run, 'rc') != BUSY_STATUS \
            or any(_text(line).startswith('q7-refused=') for line in _get(run, 'stdout_lines', []) or []):
        return ''
    return last_line(_get(run, 'stderr', '')) or 'exit status %d: another program holds the unit' % BUSY_STATUS


def _run_reading(run, program, s):
    lines = _get(run, 'stdout_lines', []) if isinstance(run, dict) or hasattr(run, 'get') else []
    state, text = output_tail(lines)
    return read_result(state, text, program, s.get('max_bytes', RESULT_MAX_BYTES)), text


def _reading_problem(reading):
    if not reading['problem']:
        return ''
    return 'no result file came back' if reading['problem'] == 'no result file' else reading['problem']


def upgrade_record(run, s):
    """The record of a unit after its upgrade ran (`run`: the run's registered result)."""
    run = run if run is not None else {}
    busy = run_busy(run)
    if busy:
        return wrap_var(_record('busy', busy))
    reading, text = _run_reading(run, 'q7-upgrade', s)
    result = reading['result']
    problems, counted, whole_exit = _judge_upgrade(result, s)
    chips_text = ', '.join('%s channel %s chip %s (%s)' % (c['connector'] or '?', c['channel'], c['chip'],
                                                           c['why'] or c['result_name'])
                           for c in counted if not c['upgraded'])
    ran = run_problem(run, reading, s['timeout'])
    if whole_exit and _get(run, 'rc') == result.get('exit_status') and ran.startswith('exit status '):
        ran = ''  # the chips not upgraded are on connectors without a board
    found = [p for p in [ran, _reading_problem(reading)] + problems
             + ['not upgraded: ' + chips_text if chips_text else ''] if p]
    return wrap_var(_record('upgraded' if not found else 'failed', '; '.join(found),
                            _chips(result, UPGRADE_CHIP_KEYS, counted if result else []), result=text))


def board_test_record(run, s):
    """The record of a unit after its board test ran. A chip fails when its verdict is
    "failed", or, in a result without verdicts, when it did not pass."""
    run = run if run is not None else {}
    busy = run_busy(run)
    if busy:
        record = _record('busy', busy)
        record['board'] = None  # none was tested, every fitted one is left
        record['boards_not_tested'] = _board_list(s.get('boards'))
        return wrap_var(record)
    reading, text = _run_reading(run, 'q7-board-test', s)
    result = reading['result']
    chips = result.get('chips', [])
    failing = [c for c in chips if c.get('verdict') == 'failed'] + \
              [c for c in chips if 'verdict' not in c and not c['passed']]
    chips_text = ', '.join('%s channel %s chip %s (%s)' % (c['connector'] or '?', c['channel'], c['chip'],
                                                           '; '.join(c['why'])) for c in failing)
    found = [p for p in [run_problem(run, reading, s['timeout']), _reading_problem(reading),
                         (result['why'] or 'the result says the board failed')
                         if result and not result['passed'] else '',
                         'failed: ' + chips_text if chips_text else ''] if p]
    record = _record('passed' if not found else 'failed', '; '.join(found),
                     _chips(result, BOARD_TEST_CHIP_KEYS), result=text)
    # The board the program tested (the one its bring-up detected), and the boards that
    # q7_boards says are fitted and were not tested: the test covers one board a run.
    board = result.get('board') if isinstance(result.get('board'), dict) else {}
    record['board'] = _text(board.get('connector')) or None
    record['boards_not_tested'] = [b for b in _board_list(s.get('boards')) if b != record['board']]
    return wrap_var(record)


def failure_record(failed, s):
    """The record of a unit whose steps failed (a rescue): `failed` is ansible_failed_result."""
    failed = failed if failed is not None else {}
    check = _bool(s['check_mode'])
    lost = _bool(_get(s.get('probe') or {}, 'unreachable', False))
    outcome = ('cannot be reached' if check else 'failed') if lost else ('would fail' if check else 'failed')
    msg = _text(_get(failed, 'msg', ''))
    said = [_text(_get(failed, 'stderr', '')), msg, 'the task "%s" failed' % _text(s.get('task', ''))]
    text = one_line([t for t in said if t][0], MESSAGE_MAX)
    if msg.startswith('MODULE FAILURE'):
        # Ansible's module ended on the unit without its result: say how it ended. Its standard
        # error alone is often only ssh's "Shared connection to ... closed.", which hides that.
        out = [one_line(_get(failed, key, ''), 150) for key in ('module_stdout', 'module_stderr')]
        text = one_line('Ansible\'s module on the unit ended without its result (exit status %s): %s'
                        % (_get(failed, 'rc', 'unknown'), '; '.join(o for o in out if o) or 'no output'),
                        MESSAGE_MAX)
    if _text(s.get('task', '')) == 'Run the program' and re.search('connect|ssh|unreachable', msg, re.I):
        text = 'the connection to the unit was lost during the run: ' + text
    if not check and not lost and _get(failed, 'rc') == BUSY_STATUS and not msg.startswith('MODULE FAILURE'):
        # The staging found the unit's lock held (files/stage.sh): nothing was changed on it.
        return wrap_var(_record('busy', last_line(_get(failed, 'stderr', '')) or
                                'exit status %d: another program holds the unit' % BUSY_STATUS))
    return wrap_var(_record(outcome, text))


def _unit_record(unit_vars):
    """A unit's record as it stands: the decision's (or the failure's), or, for a unit whose
    program was to run, the record of that run, judged from its registered result (_q7_run)
    with the settings the decision kept. Computed where it is read (once a batch, and for the
    report), so that no unit costs a task of its own for it."""
    try:
        record = unit_vars['_q7_record'] if '_q7_record' in unit_vars else None
    except KeyError:
        record = None
    if not isinstance(record, dict):
        return None
    steps = _text(record.get('steps') or '')
    if steps not in ('flash', 'package-flash', 'test', 'package-test'):
        return record
    run = unit_vars['_q7_run'] if '_q7_run' in unit_vars else None
    run = run if isinstance(run, dict) and run else {'skipped': True}
    settings = record.get('settings') or {}
    if steps.endswith('flash'):
        return upgrade_record(run, settings)
    return board_test_record(run, settings)


def batch_outcomes(names, hostvars):
    """The outcome of each unit of a batch ("failed" for a unit without a record)."""
    return [_text((_unit_record(hostvars[name]) or {}).get('outcome') or 'failed') for name in names or []]


def report_units(names, hostvars, check_mode, playbook='upgrade'):
    """The report's entry of each unit, in inventory order, from the record each kept. The
    board test's also name the board tested and the fitted boards not tested."""
    check = _bool(check_mode)
    units = []
    for name in names or []:
        record = _unit_record(hostvars[name]) or {}
        outcome = _text(record.get('outcome') or 'not reached')
        entry = {'unit': _text(name), 'outcome': outcome, 'chips': record.get('chips') or []}
        if outcome in BAD_OUTCOMES:
            entry['why'] = one_line(record.get('why') or 'the run did not reach the unit')
        if check:
            entry['actions'] = record.get('actions') or []
        if _text(playbook) == 'board test' and not check:
            entry['board'] = record.get('board')
            entry['boards_not_tested'] = record.get('boards_not_tested') or []
        units.append(entry)
    return wrap_var(units)


def kept_results(names, hostvars, suffix):
    """The result file of each unit reached, in base64, by the name it is kept under ("" for
    a unit that sent none this time): the input of files/keep-results.py."""
    files = {}
    for name in names or []:
        record = _unit_record(hostvars[name]) or {}
        if (record.get('outcome') or 'not reached') == 'not reached':
            continue
        files['%s-%s.json' % (_text(name), suffix)] = _text(record.get('result') or '')
    return files


# The rollout's settings: the type and the range of each, checked on the controller before any
# unit is contacted.
def _integer(value, low, high=None):
    if isinstance(value, str) and re.fullmatch('[0-9]+', value.strip() or 'x'):
        value = int(value.strip())
    if not _is_int(value):
        return '%s, not an integer' % _kind_of(value)
    if value < low or (high is not None and value > high):
        return 'an integer out of its range (%d%s)' % (low, ' to %d' % high if high is not None else ' or more')
    return ''


def _number(value, low, high):
    if isinstance(value, str):
        try:
            value = float(value.strip())
        except ValueError:
            return 'a string, not a number'
    if not (_is_int(value) or isinstance(value, float)) or (isinstance(value, float) and not math.isfinite(value)):
        return '%s, not a number' % _kind_of(value)
    if value < low or value > high:
        return 'a number out of its range (%g to %g)' % (low, high)
    return ''


def _string(value, required=False, absolute=False, path=False):
    if not isinstance(value, str):
        return '%s, not a string' % _kind_of(value)
    if _CONTROL.search(value):
        return 'a string with a control character in it'
    if required and not value.strip():
        return 'empty'
    if absolute and value and not value.startswith('/'):
        return 'not an absolute path'
    if path and (re.search(r'\$[A-Za-z_{]', value) or value.startswith('~')):
        return 'a path with a $NAME or a leading ~ in it, which the unit would expand'
    return ''


def _boards(value):
    if not isinstance(value, list):
        return '%s, not a list' % _kind_of(value)
    if not all(isinstance(b, str) and b in BOARDS for b in value):
        return 'a list with something else than the connectors J2, J3 and J4 in it'
    if len(set(value)) != len(value):
        return 'a list that names a connector twice'
    return ''


SETTINGS = {
    # name: (check, per unit)
    'q7_image': (lambda v: _string(v), False),
    'q7_image_sha256': (lambda v: _string(v), True),
    'q7_package': (lambda v: _string(v), True),
    'q7_root': (lambda v: _string(v, required=True, absolute=True, path=True), True),
    'q7_upgrade_command': (lambda v: _string(v, required=True), True),
    'q7_board_test_command': (lambda v: _string(v, required=True), True),
    'q7_boards': (_boards, True),
    'q7_textfile_dir': (lambda v: _string(v, path=True), True),
    'q7_lock_file': (lambda v: _string(v, absolute=True, path=True), True),
    'q7_wait': (lambda v: _integer(v, 0, 86400), True),
    'q7_board_test_seconds': (lambda v: _integer(v, 1, 86400), True),
    'q7_max_fail_percentage': (lambda v: _number(v, 0, 100), False),
    'q7_upgrade_timeout': (lambda v: _integer(v, 1), True),
    'q7_board_test_timeout': (lambda v: _integer(v, 1), True),
    'q7_stop_grace': (lambda v: _integer(v, 0, 86400), True),
    'q7_poll_seconds': (lambda v: _integer(v, 1, 3600), True),
}
# Those whose default is computed from another: checked for a unit only when it sets them.
DERIVED = ['q7_upgrade_timeout', 'q7_board_test_timeout']


def _boards_and_command(unit_vars):
    """What speaks against a unit's q7_boards with its q7_upgrade_command: the bring-up detects
    one board, so --detected-board cannot upgrade two or three."""
    try:
        boards, command = unit_vars['q7_boards'], unit_vars['q7_upgrade_command']
    except Exception:
        return []
    if isinstance(boards, list) and len(boards) > 1 and isinstance(command, str) \
            and '--detected-board' in command.split()[1:]:
        return ['q7_boards names %d boards, and q7_upgrade_command has --detected-board, which '
                'upgrades the one board detected' % len(boards)]
    return []


def check_settings(controller_vars, names, hostvars):
    """The problems of the rollout's settings: {"general": [...], "units": {name: [...]}}.
    `controller_vars` holds every setting as the controller sees it (the role's defaults and
    -e); a unit's own value (inventory, group) is checked for that unit. No value is repeated,
    only its kind."""
    general = []
    for key, (check, _) in SETTINGS.items():
        if key in controller_vars:
            found = check(controller_vars[key])
            if found:
                general.append('%s is %s' % (key, found))
    units = {}
    for name in names or []:
        unit_vars = hostvars[name]
        found_here = []
        for key, (check, per_unit) in SETTINGS.items():
            if not per_unit or key not in unit_vars:
                continue
            try:
                value = unit_vars[key]
            except Exception as e:  # a template of the inventory that fails
                found_here.append('%s cannot be read: %s' % (key, one_line(e, 200)))
                continue
            found = check(value)
            if found:
                found_here.append('%s is %s' % (key, found))
        found_here += _boards_and_command(unit_vars)
        if found_here:
            units[_text(name)] = one_line('; '.join(found_here))
    found = general + ['unit %s: %s' % item for item in units.items()]
    summary = one_line('the rollout did not start: ' + '; '.join(found), MESSAGE_MAX) if found else ''
    return wrap_var({'general': general, 'units': units, 'summary': summary})


_PLAIN_NAME = re.compile(r'[A-Za-z0-9_][A-Za-z0-9._:-]*')


def odd_host_names(hostvars):
    """How many of the inventory's host names are not plain names (letters, digits, ".", "-",
    "_", ":"), read from `hostvars` without templating them: Ansible itself evaluates a template
    in a host name wherever groups or inventory_hostname is used."""
    return len([name for name in hostvars if not _PLAIN_NAME.fullmatch(_text(name))])


def good_outcomes(playbook, check_mode):
    """The outcomes of a unit with which the playbook (`upgrade` or `board test`) exits 0."""
    return GOOD_OUTCOMES[_text(playbook)][_bool(check_mode)]


def units_to_fail(units, playbook, check_mode):
    """{unit: "outcome: why"} of the report's units whose outcome is not good."""
    good = good_outcomes(playbook, check_mode)
    return wrap_var({_text(u['unit']): '%s: %s' % (_text(u['outcome']), _text(u.get('why') or ''))
                     for u in units or [] if u['outcome'] not in good})


def unsafe(value):
    """The value wrapped as unsafe: never templated again."""
    return wrap_var(value)


class FilterModule(object):
    def filters(self):
        return {
            'q7_read_result': read_result,
            'q7_result_problem': result_problem,
            'q7_output_tail': output_tail,
            'q7_upgrade_decision': upgrade_decision,
            'q7_board_test_decision': board_test_decision,
            'q7_upgrade_record': upgrade_record,
            'q7_board_test_record': board_test_record,
            'q7_failure_record': failure_record,
            'q7_report_units': report_units,
            'q7_kept_results': kept_results,
            'q7_check_settings': check_settings,
            'q7_one_line': one_line,
            'q7_unsafe': unsafe,
            'q7_odd_host_names': odd_host_names,
            'q7_upgrade_words': upgrade_words,
            'q7_good_outcomes': good_outcomes,
            'q7_units_to_fail': units_to_fail,
            'q7_batch_outcomes': batch_outcomes,
        }
