import { describe, expect, it } from 'vitest';
import { addTicket, splitFragment } from './auth';

describe('auth', () => {
  it('takes the token out of the fragment and keeps the rest', () => {
    expect(splitFragment('#token=abc')).toEqual({ token: 'abc', rest: '' });
    expect(splitFragment('#x=1&token=abc&y=2')).toEqual({ token: 'abc', rest: '#x=1&y=2' });
    expect(splitFragment('#section')).toEqual({ token: null, rest: '#section' });
    expect(splitFragment('')).toEqual({ token: null, rest: '' });
  });
  it('adds a ticket to a URL with or without a query', () => {
    expect(addTicket('/vantor/api/events', 'T')).toBe('/vantor/api/events?ticket=T');
    expect(addTicket('/vantor/api/events?since=4', 'T')).toBe('/vantor/api/events?since=4&ticket=T');
  });
});
