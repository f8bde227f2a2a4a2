#!/usr/bin/python3
# Plants a template expression that would leave a canary file on the controller (and one that
# a shell would run) in a result file, in place: plant.py MODE FILE. Every string of the file
# gets " {{ lookup('pipe', 'touch "$Q7_CANARY"-PLACE') }}" appended, PLACE its path in the
# document (chips.0.why); a null "why" becomes such a text; an empty list of strings gets one;
# "all" also adds a key of the expression's own at the top and in each chip. "neutral" leaves
# alone what decides whether the file is trusted: the program's name, the command line, the mode, the image's
# digest, and a board test's verdicts.
import json
import sys

mode, path = sys.argv[1], sys.argv[2]
NEUTRAL_SKIP = {'program', 'command_line', 'mode', 'image.sha256', 'verdict', 'step_verdicts'}


def expression(place):
    return "{{ lookup('pipe', 'touch \"$Q7_CANARY\"-%s') }} $(touch \"$Q7_CANARY\"-%s-shell)" % (place, place)


def skipped(place):
    if mode != 'neutral':
        return False
    parts = place.split('.')
    names = {'.'.join(p for p in parts if not p.isdigit())}
    names |= {p for p in parts if not p.isdigit()}
    return bool(names & NEUTRAL_SKIP)


def plant(value, place):
    if isinstance(value, str):
        return value if skipped(place) else value + ' ' + expression(place)
    if isinstance(value, list):
        if place.endswith('why') and not value and not skipped(place):
            return [expression(place + '.0')]
        return [plant(v, '%s.%d' % (place, n)) for n, v in enumerate(value)]
    if isinstance(value, dict):
        out = {k: plant(v, (place + '.' if place else '') + k) for k, v in value.items()}
        if place == '' or (mode == 'all' and place.count('.') == 1 and place.startswith('chips.')):
            if mode == 'all':
                out[expression((place + '.' if place else '') + 'key')] = expression((place + '.' if place else '') + 'value')
            if place == '' and out.get('why') is None and 'why' in value:
                out['why'] = expression('why')
        return out
    return value


with open(path) as f:
    doc = json.load(f)
doc = plant(doc, '')
with open(path, 'w') as f:
    json.dump(doc, f, indent=2)
    f.write('\n')
