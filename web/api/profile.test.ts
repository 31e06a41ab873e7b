import { describe, expect, it } from 'vitest';
import { initials } from './profile';

describe('initials', () => {
  it.each<[string, string, boolean, string]>([
    ['Ada Lovelace', 'a@b.c', true, 'AL'],
    ['ada', '', true, 'AD'],
    ['  grace   brewster hopper ', '', true, 'GB'],
    ['', 'zed@x.y', true, 'Z'],
    ['', '', true, '?'],
    ['Ada Lovelace', 'a@b.c', false, '?'],
  ])('%j / %j / signed in %s → %s', (name, email, signedIn, expected) => {
    expect(initials({ name, email, signedIn })).toBe(expected);
  });
});
