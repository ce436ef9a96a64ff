[
[["speed","0","maxSpeed","60","region","R","from","A","to","B","ogc_fid","0"],
6000,10375,18500,10375]
]
