[
[["speed","15","maxSpeed","60","region","Центр","from","А","to","Б","ogc_fid","0"]
]
]
